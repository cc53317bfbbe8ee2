// The sandbox's children by role, how one of them ended, and the stop
// sequence that ends them all.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "sandbox/child_events.h"
#include "sandbox/error_relay.h"

namespace platform {

// How long the helpers, and what COMMAND left behind, get to go after SIGTERM
// before they are killed. They normally go at once; the bound only keeps a
// wedged one from holding the sandbox open.
constexpr long STOP_GRACE_MILLISECONDS = 2000;

// A child whose end before the --wait-for names are there is reported, with
// the last lines of its standard error: the service host and each --run
// command.
struct WatchedChild {
  WatchedChild(std::string label, pid_t pid, bool cleanExitIsAnEnd, ErrorRelay* errors)
      : label(std::move(label)), pid(pid), cleanExitIsAnEnd(cleanExitIsAnEnd), errors(errors) {}

  // Who it is in a message: "the service host", "the --run command 'CMD'".
  std::string label;
  pid_t pid = -1;
  // Whether an exit with status 0 counts as an end. A --run command may be
  // a step that is done, or one that left its service running in the
  // background; the service host never ends of itself.
  bool cleanExitIsAnEnd = false;
  // Its standard error; owned by the ChildEvents that pumps it.
  ErrorRelay* errors = nullptr;
  bool ended = false;
  int waitStatus = 0;
};

// Not thread-safe: the sandbox's one thread owns it. A pid is -1 when there
// is no such child, or once it is reaped.
struct SandboxChildren {
  pid_t daemon = -1;
  pid_t host = -1;
  pid_t command = -1;
  // COMMAND's wait status, once it is reaped.
  int commandWaitStatus = 0;
  std::vector<WatchedChild> watched;

  // Reaps every child that has ended, the adopted ones included, without
  // waiting; records the status of COMMAND and of the watched children.
  void reapEnded();

  // The first watched child whose end counts (see cleanExitIsAnEnd), once
  // all that it wrote on its standard error is passed on and kept; null when
  // none has ended so.
  const WatchedChild* endedEarly(ChildEvents* events) const;

  // SIGTERM to every child that is not a helper nor COMMAND (the --run
  // commands, and whatever COMMAND and they left behind, which the
  // subreaper made ours), a bounded wait, SIGKILL to those still there,
  // until none is left. The children's standard error is passed on
  // meanwhile.
  void stopDescendants(ChildEvents* events);

  // SIGTERM to the helpers, a bounded wait, SIGKILL to those still there,
  // and reaps them. Safe to call more than once.
  void stopHelpers(ChildEvents* events);
};

// "ended with status N", or "ended by signal N (SIGNAME)".
std::string describeEnd(int waitStatus);

// The report of `child`'s early end, `when` it happened ("before 'x' was
// registered"): one line, then the last lines of its standard error, each
// indented by two spaces.
std::string earlyEndReport(const WatchedChild& child, const std::string& when);

}  // namespace platform
