#include "platform/hosting.h"

#include <errno.h>
#include <sys/resource.h>

#include "ipc/io.h"
#include "ipc/object_host.h"
#include "platform/status.h"

namespace platform {

int32_t setHostLimits(const HostLimits& limits) {
  if (limits.connectionsPerUid == 0 || limits.maxConnections == 0 || limits.bytesPerUid == 0 ||
      limits.stallTimeoutMs <= 0 || limits.reservedConnections >= limits.maxConnections) {
    return STATUS_BAD_VALUE;
  }
  return ObjectHost::setLimits(limits) ? STATUS_OK : STATUS_BAD_VALUE;
}

HostLimits hostLimits() { return ObjectHost::limits(); }

int32_t raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) < 0) return statusFromErrno(errno);
  if (limit.rlim_cur == limit.rlim_max) return STATUS_OK;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? STATUS_OK : statusFromErrno(errno);
}

}  // namespace platform
