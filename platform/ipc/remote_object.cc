#include "ipc/remote_object.h"

#include "ipc/connection_pool.h"
#include "ipc/frame.h"
#include "ipc/silent_hosts.h"
#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {

int32_t RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, const CallOptions& options) {
  const Deadline deadline =
      options.timeoutMs > 0 ? Deadline::in(options.timeoutMs) : Deadline::never();
  SilentHosts& silentHosts = SilentHosts::ofProcess();
  const SilentHosts::Plan plan = silentHosts.plan(reference_, code, deadline);
  if (plan.failAtOnce) {
    reply->clear();
    return STATUS_TIMED_OUT;
  }
  bool answered = false;
  int32_t status;
  // The reply is emptied before the request goes out, and may be sent twice
  // on a fresh connection: one parcel as both needs a copy of the request.
  if (reply == &data) {
    if (int32_t sendable = checkSendable(data); sendable != STATUS_OK) {
      reply->clear();
      return sendable;
    }
    const Parcel request(data);
    status = callHost(reference_, code, request, reply, flags, plan.deadline, &answered);
  } else {
    status = callHost(reference_, code, data, reply, flags, plan.deadline, &answered);
  }
  silentHosts.settle(reference_, code, plan, answered, status);
  return status;
}

}  // namespace platform
