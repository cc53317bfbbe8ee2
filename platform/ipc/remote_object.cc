#include "ipc/remote_object.h"

#include "ipc/connection_pool.h"

namespace platform {

int32_t RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, const CallOptions& options) {
  const Deadline deadline =
      options.timeoutMs > 0 ? Deadline::in(options.timeoutMs) : Deadline::never();
  return callHost(reference_, code, data, reply, flags, deadline);
}

}  // namespace platform
