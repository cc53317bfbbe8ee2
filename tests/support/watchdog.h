// A bound on a test's wait for a child that could hang: the child is killed
// when it has not ended in time, so that the wait ends, and the test fails
// with a message that names what it waited for, well before CTest's timeout.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace testkit {

class Watchdog {
 public:
  // Watches `pid`, a child of this process that has not been reaped. When it
  // is still running after `milliseconds`, sends it SIGKILL and fails the
  // current test with "`what` did not end within N ms". The process is held
  // by a pidfd, so that a pid reused after the child was reaped is never hit.
  Watchdog(pid_t pid, int milliseconds, std::string what);
  // Stops watching; for after the wait, whether the child ended or not.
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  platform::UniqueFd process_;
  platform::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace testkit
