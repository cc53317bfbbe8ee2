// A "service manager" that cannot answer: a listener on a socket path in a
// fresh folder that accepts every connection and then holds it without a
// word (`silent`) or closes it at once, as a full one does. For tests of
// what clients say when the service manager fails them.
#pragma once

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "tests/support/temp_folder.h"

namespace testkit {

class FakeRegistry {
 public:
  explicit FakeRegistry(bool silent) : silent_(silent) {
    EXPECT_TRUE(folder_.valid());
    endpoint_ = folder_ / "registry.sock";
    EXPECT_EQ(platform::listenUnix(endpoint_.data(), endpoint_.size(), false, &listener_),
              platform::STATUS_OK);
    acceptor_ = std::thread([this] {
      for (;;) {
        platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;  // shut down
        if (silent_) held_.push_back(std::move(connection));
      }
    });
  }

  ~FakeRegistry() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
  }

  const std::string& endpoint() const { return endpoint_; }

 private:
  const bool silent_;
  TempFolder folder_{"fake-registry"};
  std::string endpoint_;
  platform::UniqueFd listener_;
  std::vector<platform::UniqueFd> held_;  // only the acceptor thread touches it
  std::thread acceptor_;
};

}  // namespace testkit
