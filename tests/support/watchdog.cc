#include "tests/support/watchdog.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/system_call.h"

namespace testkit {

Watchdog::Watchdog(pid_t pid, int milliseconds, std::string what)
    : process_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
      stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (!process_.valid() || !stop_.valid()) {
    ADD_FAILURE() << "cannot watch " << what << " (pid " << pid << ")";
    return;
  }
  thread_ = std::thread([this, milliseconds, what = std::move(what)] {
    // A pidfd is readable once its process has ended.
    pollfd watched[2] = {{process_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    const int ready = platform::retryInterrupted([&] {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      return ::poll(watched, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    });
    if (ready != 0) return;
    ::syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0);
    ADD_FAILURE() << what << " did not end within " << milliseconds << " ms";
  });
}

Watchdog::~Watchdog() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

}  // namespace testkit
