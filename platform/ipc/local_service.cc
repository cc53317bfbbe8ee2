#include "platform/local_service.h"

#include <unistd.h>

#include <utility>

#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/text_output.h"

namespace platform {

LocalService::LocalService(String16 interfaceName) : interfaceName_(std::move(interfaceName)) {}

int32_t LocalService::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
  reply->clear();
  if (data.writeStatus() != STATUS_OK || data.dataSize() > PARCEL_MAX_BYTES) {
    return STATUS_PARCEL_TOO_LARGE;
  }
  flushTextOutput();
  // The service reads its own copy from the start, as it would a parcel that
  // arrived from another process; the caller's read position is left alone.
  Parcel request(data);
  request.setDataPosition(0);
  int32_t status = dispatch(code, request, reply, flags);
  if (reply->writeStatus() != STATUS_OK) {
    reply->clear();
    return STATUS_PARCEL_TOO_LARGE;
  }
  return status;
}

int32_t LocalService::dispatch(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (code == INTERFACE_NAME_QUERY_CODE) return onInterfaceQuery(reply);
  return onTransaction(code, data, reply, flags);
}

int32_t LocalService::onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) {
  return STATUS_UNKNOWN_CODE;
}

int32_t LocalService::onInterfaceQuery(Parcel* reply) {
  return reply->writeString16(interfaceName_);
}

void serveForever() {
  for (;;) ::pause();
}

}  // namespace platform
