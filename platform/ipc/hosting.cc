/*
 * Public calls that forward to the process's one ObjectHost: limits take effect only before it
 * first starts, and serve() blocks until a stop asked for from anywhere is done.
 */
#include "platform/hosting.h"

#include "base/process_setup.h"
#include "ipc/io.h"
#include "ipc/object_host.h"
#include "ipc/object_refs.h"
#include "platform/status.h"

namespace platform {

int32_t setHostLimits(const HostLimits& limits) {
  // The reserve must leave room for other connections, so maxConnections 8 with
  // reservedConnections 8 fails.
  if (limits.connectionsPerUid == 0 || limits.maxConnections == 0 || limits.bytesPerUid == 0 ||
      limits.stallTimeoutMs <= 0 || limits.reservedConnections >= limits.maxConnections) {
    return STATUS_BAD_VALUE;
  }
  // Rejected once the host has started, failed to start or been asked to stop.
  return ObjectHost::setLimits(limits) ? STATUS_OK : STATUS_BAD_VALUE;
}

HostLimits hostLimits() { return ObjectHost::limits(); }

int32_t raiseDescriptorLimit() {
  const int error = raiseDescriptorSoftLimit();
  return error == 0 ? STATUS_OK : statusFromErrno(error);
}

void stopServing() { ObjectHost::requestStop(); }

void serve() { ObjectHost::awaitStop(); }

int32_t notifyWhenDead(const sp<IBinder>& object, std::function<void()> onDeath) {
  WireReference reference;
  if (!object || referenceFor(object, &reference) != STATUS_OK) return STATUS_BAD_VALUE;
  int32_t status = STATUS_OK;
  // Starts the host on first use, and a failed first start gives its status to every later call.
  ObjectHost* host = ObjectHost::instance(&status);
  if (host == nullptr) return status;
  return host->watchDeath(reference, std::move(onDeath));
}

}  // namespace platform
