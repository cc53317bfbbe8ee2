// The service manager's view for administrators: who holds each name, and
// what each uid takes of the daemon's shares. Only root and the daemon's own
// uid may ask; others get STATUS_PERMISSION_DENIED. And a probe of an
// endpoint, which anyone may make.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/string16.h"

namespace platform {

struct NameHolder {
  String16 name;
  // The process that registered the name, as the daemon saw it.
  pid_t pid = 0;
  uid_t uid = 0;
};

struct UidShareUse {
  uid_t uid = 0;
  int32_t connections = 0;
  int32_t names = 0;
  uint32_t queuedBytes = 0;
};

struct RegistryRefusal {
  uint32_t secondsAgo = 0;
  uid_t uid = 0;
  pid_t pid = 0;
  // What was refused and why, as the daemon words it.
  std::string what;
};

struct RegistryUse {
  // The shares in force (pelquin-registryd(8)).
  int32_t connectionsPerUser = 0;
  int32_t namesPerUser = 0;
  uint32_t queuedBytesPerUser = 0;
  int32_t connections = 0;
  int32_t names = 0;
  int32_t reservedForRoot = 0;
  // The policy file, or what the daemon's built-in rule lets ("built in:
  // only root may register"); empty from an older daemon that had no policy
  // and let anyone register.
  std::string policy;
  int32_t openConnections = 0;
  int32_t namesHeld = 0;
  // By uid, ascending.
  std::vector<UidShareUse> uids;
  // The most recent refusals, oldest first.
  std::vector<RegistryRefusal> refusals;
  // The process that answered, as the kernel names it in this process's pid
  // namespace: 0 when it runs in one that this one does not see (a
  // container's service manager reached through its socket).
  pid_t daemonPid = 0;
};

// Asks the service manager at `endpoint` (nullptr: the default one, as
// defaultServiceManager() finds it) over a connection of its own, within the
// registry's usual deadline. STATUS_OK and the answer, or the failure's
// status (STATUS_PEER_GONE when nobody answers there).
[[nodiscard]] PELQUIN_PLATFORM_API int32_t showNameHolders(const char* endpoint,
                                                           std::vector<NameHolder>* holders);
[[nodiscard]] PELQUIN_PLATFORM_API int32_t showRegistryUse(const char* endpoint, RegistryUse* use);

// One connect() to the socket file at `path` that does not wait, for
// diagnosing an endpoint that cannot be reached: 0 when something accepted
// (the connection is closed at once), otherwise connect()'s errno:
// ECONNREFUSED when nobody listens on the file, EAGAIN when the listener's
// backlog is full, ENOENT, EACCES and the like; ENAMETOOLONG for a path that
// a socket address cannot hold.
[[nodiscard]] PELQUIN_PLATFORM_API int tryConnectEndpoint(const char* path);

}  // namespace platform
