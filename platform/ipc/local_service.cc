#include "platform/local_service.h"

#include <unistd.h>

#include <utility>

#include "ipc/call_context.h"
#include "ipc/frame.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/text_output.h"

namespace platform {

LocalService::LocalService(std::optional<String16> interfaceName)
    : interfaceName_(interfaceName ? std::move(*interfaceName) : String16()),
      namesInterface_(interfaceName.has_value()) {}

int32_t LocalService::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, const CallOptions& /*options*/) {
  // The same parcels are refused as on the way to another process.
  if (int32_t sendable = checkSendable(data); sendable != STATUS_OK) {
    reply->clear();
    return sendable;
  }
  flushTextOutput();
  // The service reads its own copy from the start, as it would a parcel that
  // arrived from another process; the caller's read position is left alone.
  // Taken before the reply is emptied, which may be the same parcel.
  Parcel request(data);
  request.setDataPosition(0);
  reply->clear();
  int32_t status;
  {
    // The caller is this process itself, also when a handler of a call from
    // elsewhere makes it; the chain stays the calling thread's.
    CallScope scope(nullptr, currentCallChain());
    status = dispatch(code, request, reply, flags);
  }
  if (int32_t sendable = checkSendable(*reply); sendable != STATUS_OK) {
    reply->clear();
    return sendable;
  }
  return status;
}

int32_t LocalService::dispatch(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (code == INTERFACE_NAME_QUERY_CODE) return answerInterfaceQuery(reply);
  return onTransaction(code, data, reply, flags);
}

int32_t LocalService::onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) {
  return STATUS_UNKNOWN_CODE;
}

int32_t LocalService::answerInterfaceQuery(Parcel* reply) const {
  return namesInterface_ ? reply->writeString16(interfaceName_) : STATUS_UNKNOWN_CODE;
}

void serveForever() {
  for (;;) ::pause();
}

}  // namespace platform
