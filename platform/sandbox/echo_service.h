// EchoService: a service that sends every call back to its caller, for tests
// and for trying the tool out.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/local_service.h"
#include "platform/string16.h"

namespace platform {

// Answers every code but the interface query with STATUS_OK and a reply
// that holds, in this order: the int32 code, the int32 flags, then the
// call's data exactly as it arrived, object references included. It reads
// no interface token: whatever was sent comes back.
class EchoService : public LocalService {
 public:
  // An echo that answers the interface query with `interfaceName`.
  explicit EchoService(String16 interfaceName);

  // An echo that names no interface, like a service that does not say what
  // it implements: the interface query gets STATUS_UNKNOWN_CODE and
  // listings show it without an interface name.
  [[nodiscard]] static sp<EchoService> withoutInterface();

 protected:
  [[nodiscard]] int32_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) override;

 private:
  friend class sp<EchoService>;
  explicit EchoService(std::optional<String16> interfaceName);
};

}  // namespace platform
