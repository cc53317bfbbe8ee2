// The sandbox's own exit statuses: 126 and 127 as a shell gives them when it
// cannot run a program, and 125 just below them for the sandbox's own
// failures, where COMMAND's ordinary statuses seldom reach.
#pragma once

namespace platform {

// A usage error, or a failure of the sandbox itself or of what it starts
// before COMMAND.
constexpr int EXIT_SANDBOX_FAILED = 125;
// COMMAND was found but cannot be run.
constexpr int EXIT_CANNOT_RUN = 126;
// COMMAND was not found.
constexpr int EXIT_NOT_FOUND = 127;

}  // namespace platform
