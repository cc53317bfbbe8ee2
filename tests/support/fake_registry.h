// A "service manager" that cannot answer: a listener on a socket path in a
// fresh folder that accepts every connection and then holds it without a
// word (`silent`) or closes it at once, as a full one does. For tests of
// what clients say when the service manager fails them. Given a script
// instead, it plays a misbehaving one: each connection goes to the script.
#pragma once

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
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
  // Serves one accepted connection, numbered from 0 in the order they came,
  // on a thread of its own, and closes it when it likes. `stop` becomes
  // readable when the registry goes, which then waits for every script: a
  // script that waits for its peer polls it too.
  using Script = std::function<void(size_t index, platform::UniqueFd connection, int stop)>;

  explicit FakeRegistry(bool silent) : silent_(silent) { start(); }
  explicit FakeRegistry(Script script) : silent_(false), script_(std::move(script)) { start(); }

  ~FakeRegistry() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    const uint64_t one = 1;
    EXPECT_EQ(::write(stop_.get(), &one, sizeof(one)), ssize_t{sizeof(one)});
    for (std::thread& server : servers_) server.join();
  }

  const std::string& endpoint() const { return endpoint_; }

 private:
  void start() {
    EXPECT_TRUE(folder_.valid());
    endpoint_ = folder_ / "registry.sock";
    EXPECT_EQ(platform::listenUnix(endpoint_.data(), endpoint_.size(), false, &listener_),
              platform::STATUS_OK);
    acceptor_ = std::thread([this] {
      for (size_t index = 0;; ++index) {
        platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;  // shut down
        if (script_) {
          servers_.emplace_back(script_, index, std::move(connection), stop_.get());
        } else if (silent_) {
          held_.push_back(std::move(connection));
        }
      }
    });
  }

  const bool silent_;
  const Script script_;
  TempFolder folder_{"fake-registry"};
  std::string endpoint_;
  platform::UniqueFd listener_;
  platform::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::vector<platform::UniqueFd> held_;  // only the acceptor touches them until it ends
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

}  // namespace testkit
