// Socket activation: the listening socket that a service manager such as
// systemd opened for this process and passed as descriptor 3.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace platform {

enum class Activation {
  NONE,    // nothing was passed to this process: listen on a path of our own
  TAKEN,   // *listener holds the passed socket
  FAILED,  // something was passed that the daemon cannot serve; *failure says what
};

// Follows the protocol of the LISTEN_PID and LISTEN_FDS environment
// variables. When LISTEN_PID is not this process's id (unset, or inherited
// from a parent that was activated), the variables are left alone and the
// answer is NONE. Otherwise they are unset, so that no child takes the
// descriptors for its own, and the passed descriptors must be exactly one
// listening AF_UNIX stream socket: anything else is a mistake in the unit
// files that is better reported than served around. The taken descriptor
// gets close-on-exec.
[[nodiscard]] Activation takeActivatedListener(UniqueFd* listener, std::string* failure);

}  // namespace platform
