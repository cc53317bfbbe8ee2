// pelquinctl reload: has the service manager that answers at the endpoint
// read its policy file again, and no other: several may run on one machine
// (the system's, sandboxes, a test's), so a signal sent by program name
// would reach them all.
#pragma once

namespace platform {

// The service manager answered but could not be signalled: it did not say
// its pid (an older one), or kill() failed (the pid belongs to another pid
// namespace, say).
inline constexpr int EXIT_NOT_SIGNALLED = 22;

// Asks the service manager for its own pid through showRegistryUse() (root
// and the daemon's own uid only, as for `registry`) and sends that pid
// SIGHUP. Prints one line on standard output naming the pid; whether the
// new policy was taken is the daemon's log's to say. Takes no arguments.
[[nodiscard]] int runReload(int argc, char** argv);

}  // namespace platform
