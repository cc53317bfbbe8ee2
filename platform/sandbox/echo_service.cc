#include "sandbox/echo_service.h"

#include <utility>

#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {

EchoService::EchoService(String16 interfaceName) : EchoService(std::move(interfaceName), true) {}

EchoService::EchoService(String16 interfaceName, bool answersQuery)
    : LocalService(std::move(interfaceName)), answersQuery_(answersQuery) {}

sp<EchoService> EchoService::withoutInterface() { return sp<EchoService>::make(String16(), false); }

int32_t EchoService::onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags) {
  reply->writeUint32(code);
  reply->writeUint32(flags);
  // A reply over the parcel limit fails here and reaches the caller as
  // STATUS_PARCEL_TOO_LARGE.
  return reply->appendFrom(data);
}

int32_t EchoService::onInterfaceQuery(Parcel* reply) {
  return answersQuery_ ? LocalService::onInterfaceQuery(reply) : STATUS_UNKNOWN_CODE;
}

}  // namespace platform
