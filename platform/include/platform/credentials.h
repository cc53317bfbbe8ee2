// Credentials: who is calling a service.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/export.h"

namespace platform {

// A process's identity as the kernel gives it: never taken from a call's
// data, so a caller cannot claim another's.
struct Credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // Supplementary groups, in the kernel's order.
  std::vector<gid_t> groups;
};

// The caller of the transaction that the calling thread is running.
//
// In LocalService::onTransaction() of a call from another process: the
// process at the other end of the call's connection, with the pid, effective
// uid and gid and supplementary groups that the kernel recorded when that
// process connected (SO_PEERCRED, SO_PEERGROUPS). Clients make their
// connections for their current effective uid and gid, so a client that
// changes its uid is seen with the new one on its next call. Its
// supplementary groups are those of when it connected: a client that
// changes them alone, keeping its effective uid and gid (which takes
// CAP_SETGID, so mostly root), is seen with its old groups on the
// connections it already holds.
//
// In an in-process call (a LocalService called through its own sp), and on
// any thread outside a handler: this process itself, as it is at the time of
// the question.
//
// While a handler makes a call of its own that comes back to this process,
// the nested handler sees its own caller; when the nested call returns, the
// first handler sees its caller again. The pid names the caller at the time
// it connected; a process that has exited may see its pid reused, so decide
// by uid and groups, not by pid.
PELQUIN_PLATFORM_API Credentials callingCredentials();

}  // namespace platform
