// The sandbox's children by role, and the stop sequence that ends them all.
#pragma once

#include <sys/types.h>

namespace platform {

// How long the helpers, and what COMMAND left behind, get to go after SIGTERM
// before they are killed. They normally go at once; the bound only keeps a
// wedged one from holding the sandbox open.
constexpr long STOP_GRACE_MILLISECONDS = 2000;

// Not thread-safe: the sandbox's one thread owns it. A pid is -1 when there
// is no such child, or once it is reaped.
struct SandboxChildren {
  pid_t daemon = -1;
  pid_t host = -1;
  pid_t command = -1;
  // COMMAND's wait status, once it is reaped.
  int commandWaitStatus = 0;

  // Reaps every child that has ended, the adopted ones included, without
  // waiting; records COMMAND's status when it is among them.
  void reapEnded();

  // SIGTERM to every child that is not a helper nor COMMAND (the --run
  // commands, and whatever COMMAND and they left behind, which the
  // subreaper made ours), a bounded wait, SIGKILL to those still there,
  // until none is left.
  void stopDescendants();

  // SIGTERM to the helpers, a bounded wait, SIGKILL to those still there,
  // and reaps them. Safe to call more than once.
  void stopHelpers();
};

}  // namespace platform
