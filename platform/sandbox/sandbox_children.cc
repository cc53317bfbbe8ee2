/*
 * Keeps the sandbox's children by pid. reapEnded() is where waitpid collects them: it clears
 * command, daemon or host and marks watched entries as ended. endedEarly() finds the first watched
 * child whose end counts. The two stop sequences end leftovers, then helpers, each allowing
 * STOP_GRACE_MILLISECONDS before SIGKILL and sleeping in ChildEvents::wait. describeEnd() and
 * earlyEndReport() turn a wait status into text.
 */
#include "sandbox/sandbox_children.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <initializer_list>

#include "base/system_call.h"
#include "sandbox/own_children.h"

namespace platform {
namespace {

timespec graceDeadline() {
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // tv_nsec may pass one second here, e.g. 700000000 plus 500 ms gives 1200000000;
  // millisecondsUntil() subtracts field by field, so it need not be normalized.
  deadline.tv_sec += STOP_GRACE_MILLISECONDS / 1000;
  deadline.tv_nsec += (STOP_GRACE_MILLISECONDS % 1000) * 1000000;
  return deadline;
}

long millisecondsUntil(const timespec& deadline) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // E.g. deadline {5 s, 200000000 ns} and now {4 s, 900000000 ns}: 1000 + (-700) = 300 ms;
  // negative once the deadline has passed.
  return (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
}

}  // namespace

void SandboxChildren::reapEnded() {
  int status = 0;
  pid_t pid;
  // Stops at 0, when children remain but none has ended, and at -1, when there are none.
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == command) {
      command = -1;
      commandWaitStatus = status;
    } else if (pid == daemon) {
      daemon = -1;
    } else if (pid == host) {
      host = -1;
    }
    // A pid can hold a role and also be watched (the host is both), so this runs for every reaped
    // pid.
    for (WatchedChild& child : watched) {
      if (child.pid != pid) continue;
      child.ended = true;
      child.waitStatus = status;
    }
  }
}

const WatchedChild* SandboxChildren::endedEarly(ChildEvents* events) const {
  for (const WatchedChild& child : watched) {
    if (!child.ended) continue;
    // A clean exit counts only for children that were not expected to exit.
    if (!child.cleanExitIsAnEnd && WIFEXITED(child.waitStatus) &&
        WEXITSTATUS(child.waitStatus) == 0) {
      continue;
    }
    // Its last words are in the pipe by now, unless something it started
    // still holds the pipe and writes on.
    events->pumpAll();
    // The first ended child in watched order is reported, even when several have ended.
    return &child;
  }
  return nullptr;
}

void SandboxChildren::stopDescendants(ChildEvents* events) {
  const timespec deadline = graceDeadline();
  std::vector<pid_t> told;
  for (;;) {
    reapEnded();
    std::vector<pid_t> left;
    // Includes adopted orphans; a helper or COMMAND not yet reaped is left for its own handling.
    for (pid_t pid : ownChildren()) {
      if (pid != daemon && pid != host && pid != command) left.push_back(pid);
    }
    // Done when only the helpers, or nothing, are left.
    if (left.empty()) return;
    const long remaining = millisecondsUntil(deadline);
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
    events->wait(static_cast<int>(std::clamp(remaining, 10L, 100L)));
  }
}

void SandboxChildren::stopHelpers(ChildEvents* events) {
  if (host > 0) ::kill(host, SIGTERM);
  if (daemon > 0) ::kill(daemon, SIGTERM);
  const timespec deadline = graceDeadline();
  for (;;) {
    reapEnded();
    if (host <= 0 && daemon <= 0) break;
    const long remaining = millisecondsUntil(deadline);
    // Grace over: whoever is left gets SIGKILL below.
    if (remaining <= 0) break;
    events->wait(static_cast<int>(remaining));
  }
  // After SIGKILL the wait blocks, since the helper is sure to end.
  for (pid_t* helper : {&host, &daemon}) {
    if (*helper <= 0) continue;
    ::kill(*helper, SIGKILL);
    (void)retryInterrupted([&] { return ::waitpid(*helper, nullptr, 0); });
    *helper = -1;
  }
}

std::string describeEnd(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number, e.g.
    // signal 9 gives "ended by signal 9 (SIGKILL)".
    const char* name = ::sigabbrev_np(signal);
    return "ended by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  // Any status not ended by a signal is read as an exit.
  return "ended with status " + std::to_string(WEXITSTATUS(waitStatus));
}

std::string earlyEndReport(const WatchedChild& child, const std::string& when) {
  std::string report = child.label + " " + describeEnd(child.waitStatus) + " " + when;
  // A child without a relay has no lines to quote.
  const std::vector<std::string> lines =
      child.errors != nullptr ? child.errors->lastLines().lines() : std::vector<std::string>();
  // E.g. "the --run command 'x' ended with status 1 before 'a' was registered; its last lines of
  // standard error:" then each line indented by two spaces.
  if (!lines.empty()) report += "; its last lines of standard error:";
  for (const std::string& line : lines) report += "\n  " + line;
  return report;
}

}  // namespace platform
