// COMMAND: started as the sandbox itself was (same streams, signal mask and
// dispositions), with a pipe that carries the errno of a failed exec.
#pragma once

#include <sys/types.h>

#include <string>

#include "sandbox/sandbox_signals.h"

namespace platform {

// Starts argv[0] (found through PATH unless it holds a '/') with `argv`.
// Returns its pid once it has exec'd. Otherwise returns -1 with *failure
// set to the sandbox's exit status (EXIT_NOT_FOUND, EXIT_CANNOT_RUN,
// EXIT_SANDBOX_FAILED) and a one-line reason in *error; a child that failed
// to exec has been reaped.
[[nodiscard]] pid_t startCommand(char** argv, const SandboxSignals& signals, int* failure,
                                 std::string* error);

// A wait status as a shell gives it: the exit status, or 128+N for signal N.
int exitStatusOf(int waitStatus);

}  // namespace platform
