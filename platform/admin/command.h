// What every pelquinctl command shares: its entry point and the exit
// statuses, which are part of the program's documented interface
// (man/pelquinctl.1).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr int EXIT_OK = 0;
// Standard output could not be written (a full disk, a closed descriptor).
inline constexpr int EXIT_WRITE_FAILED = 1;
// An unknown command or option, or a missing or extra argument.
inline constexpr int EXIT_USAGE_ERROR = 10;
// No service manager answered at the endpoint; nothing was asked.
inline constexpr int EXIT_NO_SERVICE_MANAGER = 20;
// A service manager was reached, but the request failed.
inline constexpr int EXIT_REQUEST_FAILED = 21;

// A command gets the arguments after its own word (argv[0] is the first of
// them; argc may be 0) and returns the exit status. It prints its results on
// standard output and each failure as one line on standard error that starts
// with "pelquinctl: ".
using CommandEntry = int (*)(int argc, char** argv);

// Writes "pelquinctl: " and `text` as one line on standard error.
void reportError(const char* text);

// Writes `text` on standard output and flushes it: EXIT_OK, or
// EXIT_WRITE_FAILED after reporting "cannot write WHAT: ERROR" ("cannot
// write: ERROR" when `what` is empty).
int writeOutput(const std::string& text, const std::string& what);

// Reports `word`, which the command `command` does not take, as "unknown
// option 'WORD' for COMMAND" (a word that starts with '-') or "unexpected
// argument 'WORD' for COMMAND", and returns EXIT_USAGE_ERROR.
int refuseArgument(const char* word, const char* command);

// A status as the commands' messages write it: "PEER_GONE (-3)".
std::string statusText(int32_t status);

// Reports a failed administrators' request (showNameHolders(),
// showRegistryUse()) as "WHAT: STATUS (N)", saying who may ask when the
// daemon refused, and returns EXIT_REQUEST_FAILED.
int reportFailedAdminRequest(const std::string& what, int32_t status);

}  // namespace platform
