#include "inspect/interface_name.h"

#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"

static_assert(INTERFACE_QUERY_CODE == platform::INTERFACE_NAME_QUERY_CODE,
              "the tool and the platform must agree on the interface query");

platform::String16 queryInterfaceName(const platform::sp<platform::IBinder>& service) {
  if (service == nullptr) return platform::String16();
  // The query carries nothing, not even an interface token: the caller does
  // not know the interface yet.
  platform::Parcel data;
  platform::Parcel reply;
  // A service that never answers the query must not hold up a listing or a
  // call: it is then as good as absent.
  platform::CallOptions bounded;
  bounded.timeoutMs = platform::INTERFACE_QUERY_TIMEOUT_MS;
  if (service->sendTransaction(INTERFACE_QUERY_CODE, data, &reply, 0, bounded) !=
      platform::STATUS_OK) {
    return platform::String16();
  }
  return reply.readString16();
}

platform::String8 narrowString16(const platform::String16& text) {
  platform::String8 result;
  // The pending byte and its terminator. It starts as 0, so a wide unit with
  // no narrow unit before it appends the empty text, which adds nothing.
  char pending[2] = {0, 0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] < 0x80) pending[0] = static_cast<char>(text[i]);
    result.append(pending);
  }
  return result;
}
