// The link between live objects and the references that travel for them.
#pragma once

#include <cstdint>

#include "base/wire_format.h"
#include "platform/ibinder.h"

namespace platform {

// The reference to send for `object`: null for null, the object's own
// reference for a proxy, and for a LocalService of this process its entry in
// the process's host, which starts hosting on first use. STATUS_BAD_TYPE for
// any other IBinder.
[[nodiscard]] int32_t referenceFor(const sp<IBinder>& object, WireReference* reference);

// The live object for a received reference: null for REFERENCE_NULL, this
// process's own service when the host id is ours, otherwise a proxy that
// calls the host. STATUS_BAD_PARCEL for an unknown kind, with *object null.
[[nodiscard]] int32_t objectFor(const WireReference& reference, sp<IBinder>* object);

}  // namespace platform
