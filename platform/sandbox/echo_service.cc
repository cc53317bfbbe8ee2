#include "sandbox/echo_service.h"

#include <utility>

#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {

EchoService::EchoService(String16 interfaceName)
    : LocalService(std::optional<String16>(std::move(interfaceName))) {}

EchoService::EchoService(std::optional<String16> interfaceName)
    : LocalService(std::move(interfaceName)) {}

sp<EchoService> EchoService::withoutInterface() {
  return sp<EchoService>::make(std::optional<String16>());
}

int32_t EchoService::onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) {
  reply->writeUint32(code);
  reply->writeUint32(flags);
  // A reply over the parcel limit fails here and reaches the caller as
  // STATUS_PARCEL_TOO_LARGE.
  return reply->appendFrom(data);
}

}  // namespace platform
