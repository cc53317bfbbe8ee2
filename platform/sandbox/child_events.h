// The sandbox's one place to wait once it has children: for a child's end
// (SIGCHLD), for a signal to pass on to COMMAND, for a child's report; and,
// whatever it waits for, it passes on the children's standard error
// meanwhile, so that no child blocks on a full pipe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "sandbox/error_relay.h"

namespace platform {

// Not thread-safe: the sandbox's one thread owns it.
class ChildEvents {
 public:
  // Reads SIGCHLD and the forwarded signals through descriptors; they must
  // be blocked already (SandboxSignals::setUp). False with a one-line reason
  // in *error.
  [[nodiscard]] bool open(std::string* error);

  // Starts pumping `relay` whenever the sandbox waits. The relay stays owned
  // here, at the returned address, for the sandbox's life.
  ErrorRelay* add(std::unique_ptr<ErrorRelay> relay);

  // What ended a wait; more than one may hold.
  struct Woken {
    bool childEnded = false;
    bool reportReady = false;
    // A forwarded signal, and its si_code; 0 when none came.
    int signal = 0;
    int signalCode = 0;
  };

  // Waits until a child ends, `report` (when >= 0) is readable or at its
  // end, or, with `forwarded`, one of the forwarded signals arrives; or
  // until `timeoutMs` passes (never, when negative). Without `forwarded`
  // those signals stay pending for later. SIGCHLD is taken in any case: the
  // caller reaps.
  Woken wait(int timeoutMs, int report = -1, bool forwarded = false);

  // Passes on what every pipe still holds, without waiting.
  void pumpAll();

 private:
  UniqueFd childEnded_;
  UniqueFd forwarded_;
  std::vector<std::unique_ptr<ErrorRelay>> relays_;
};

}  // namespace platform
