// pelquinctl diagnose: why the service manager cannot be reached, one exit
// status per cause. pelquin itself has one line and status 20 for all of
// them; this command tells them apart (man/pelquinctl.1, docs/pelquinctl.md).
#pragma once

namespace platform {

// The causes, each an exit status of `pelquinctl diagnose`. 0 (a service
// manager answers) and 21 (it was reached but its answer failed) are the
// program's own statuses (command.h).
//
// Nothing at the endpoint: no service manager runs there, or the folder is
// missing.
inline constexpr int EXIT_NOTHING_AT_ENDPOINT = 30;
// The user may not connect to the socket, or search a folder on its path.
inline constexpr int EXIT_PERMISSION_DENIED = 31;
// PELQUIN_REGISTRY is a relative path with nothing at it from the current
// folder; the platform resolves it against each process's own.
inline constexpr int EXIT_RELATIVE_ENDPOINT = 32;
// PELQUIN_REGISTRY is longer than a socket address holds (107 bytes).
inline constexpr int EXIT_ENDPOINT_TOO_LONG = 33;
// The path names a folder.
inline constexpr int EXIT_ENDPOINT_IS_FOLDER = 34;
// The path names a file of another kind than a socket.
inline constexpr int EXIT_NOT_A_SOCKET = 35;
// A socket file that nothing listens on: its service manager has gone.
inline constexpr int EXIT_STALE_SOCKET = 36;
// A service manager listens but has no room for another connection (its
// backlog is full).
inline constexpr int EXIT_NO_ROOM = 37;

// Finds the endpoint as the platform does (PELQUIN_REGISTRY, else the
// default), looks at the path with plain POSIX calls (stat, and a
// non-blocking connect that never waits), then asks the service manager for
// its names through the public API. Prints one line on standard output that
// says what it found and returns the status of that cause. Starts no thread
// and waits only within the platform's own bounds.
[[nodiscard]] int runDiagnose(int argc, char** argv);

}  // namespace platform
