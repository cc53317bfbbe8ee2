// A "service manager" that cannot answer: a listener on a socket path in a
// fresh folder that accepts every connection and then holds it without a
// word (`silent`) or closes it at once, as a full one does; or one that
// answers every request with the same `reply`. For tests of what clients
// say when the service manager fails or misleads them.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "tests/support/temp_folder.h"

namespace testkit {

class FakeRegistry {
 public:
  explicit FakeRegistry(bool silent) : silent_(silent) { start(); }
  // `reply` goes back for every request without data, its frame's header
  // included.
  explicit FakeRegistry(std::vector<uint8_t> reply) : silent_(true), reply_(std::move(reply)) {
    start();
  }

  ~FakeRegistry() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
  }

  const std::string& endpoint() const { return endpoint_; }

 private:
  void start() {
    EXPECT_TRUE(folder_.valid());
    endpoint_ = folder_ / "registry.sock";
    EXPECT_EQ(platform::listenUnix(endpoint_.data(), endpoint_.size(), false, &listener_),
              platform::STATUS_OK);
    acceptor_ = std::thread([this] {
      // One poll over the listener and the held connections, so that a
      // client's second connection is answered while its first one waits.
      for (;;) {
        std::vector<pollfd> watched{{listener_.get(), POLLIN, 0}};
        for (const platform::UniqueFd& held : held_) watched.push_back({held.get(), POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
        // From the last, so that erasing keeps the earlier indexes.
        for (size_t i = watched.size() - 1; i > 0; --i) {
          if (watched[i].revents == 0) continue;
          uint8_t request[platform::FRAME_HEADER_BYTES];
          const ssize_t got = ::recv(watched[i].fd, request, sizeof(request), MSG_WAITALL);
          if (got <= 0) {
            held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i - 1));  // the client left
          } else if (got == sizeof(request) && !reply_.empty()) {
            EXPECT_EQ(platform::sendAll(watched[i].fd, reply_.data(), reply_.size()),
                      platform::STATUS_OK);
          }
        }
        if (watched[0].revents == 0) continue;
        platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;  // shut down
        if (silent_) held_.push_back(std::move(connection));
      }
    });
  }

  const bool silent_;
  const std::vector<uint8_t> reply_;
  TempFolder folder_{"fake-registry"};
  std::string endpoint_;
  platform::UniqueFd listener_;
  std::vector<platform::UniqueFd> held_;  // only the acceptor thread touches it
  std::thread acceptor_;
};

}  // namespace testkit
