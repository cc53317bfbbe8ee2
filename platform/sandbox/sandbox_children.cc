#include "sandbox/sandbox_children.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/system_call.h"
#include "sandbox/own_children.h"

namespace platform {
namespace {

timespec graceDeadline() {
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += STOP_GRACE_MILLISECONDS / 1000;
  deadline.tv_nsec += (STOP_GRACE_MILLISECONDS % 1000) * 1000000;
  return deadline;
}

long nanosecondsUntil(const timespec& deadline) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000000000L + deadline.tv_nsec - now.tv_nsec;
}

// Sleeps until a child ends or `nanoseconds` pass. SIGCHLD stays blocked, so
// a child that ended before the call is seen at once.
void awaitChildEnd(long nanoseconds) {
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  const timespec wait = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  ::sigtimedwait(&childSignal, nullptr, &wait);
}

}  // namespace

void SandboxChildren::reapEnded() {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == command) {
      command = -1;
      commandWaitStatus = status;
    } else if (pid == daemon) {
      daemon = -1;
    } else if (pid == host) {
      host = -1;
    }
  }
}

void SandboxChildren::stopDescendants() {
  const timespec deadline = graceDeadline();
  std::vector<pid_t> told;
  for (;;) {
    reapEnded();
    std::vector<pid_t> left;
    for (pid_t pid : ownChildren()) {
      if (pid != daemon && pid != host && pid != command) left.push_back(pid);
    }
    if (left.empty()) return;
    const long remaining = nanosecondsUntil(deadline);
    for (pid_t pid : left) {
      // An orphan's children become ours as it goes, and get the same.
      if (remaining <= 0) {
        ::kill(pid, SIGKILL);
      } else if (std::find(told.begin(), told.end(), pid) == told.end()) {
        ::kill(pid, SIGTERM);
        told.push_back(pid);
      }
    }
    // Woken by the next child's end; the bound lets the grace run out.
    const long step = std::min(std::max(remaining, 0L), 100000000L);
    awaitChildEnd(step > 0 ? step : 10000000L);
  }
}

void SandboxChildren::stopHelpers() {
  if (host > 0) ::kill(host, SIGTERM);
  if (daemon > 0) ::kill(daemon, SIGTERM);
  const timespec deadline = graceDeadline();
  for (;;) {
    reapEnded();
    if (host <= 0 && daemon <= 0) break;
    const long remaining = nanosecondsUntil(deadline);
    if (remaining <= 0) break;
    awaitChildEnd(remaining);
  }
  for (pid_t* helper : {&host, &daemon}) {
    if (*helper <= 0) continue;
    ::kill(*helper, SIGKILL);
    (void)retryInterrupted([&] { return ::waitpid(*helper, nullptr, 0); });
    *helper = -1;
  }
}

}  // namespace platform
