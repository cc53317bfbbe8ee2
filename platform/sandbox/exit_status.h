// The sandbox's own exit statuses, kept apart from COMMAND's by being the
// three that a shell gives to its own failures to start a program.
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
