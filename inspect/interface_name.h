// Asking a service for its interface name, and rendering UTF-16 text as the
// 8-bit text that the listing and the diagnostics print.
#pragma once

#include <cstdint>

#include "platform/ibinder.h"
#include "platform/ref_base.h"
#include "platform/string16.h"
#include "platform/string8.h"

// The transaction code that asks an object for its interface name: '_', 'N',
// 'T', 'F' packed into 32 bits with '_' in the most significant byte. Sent on
// an empty parcel; the answer is the first string of the reply.
inline constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

// The interface name that `service` reports, or the empty name when `service`
// is null (then no IPC takes place) or the query ends with a non-zero status.
// The status itself is not reported: to the caller an object that will not
// name its interface is as good as absent. The query waits at most
// INTERFACE_QUERY_TIMEOUT_MS for its answer.
[[nodiscard]] platform::String16 queryInterfaceName(const platform::sp<platform::IBinder>& service);

// 8-bit text for printing, one byte per code unit at most: a unit below 128
// gives that byte, a 0 unit gives nothing, and a unit of 128 or above repeats
// the last byte given by a unit below 128 ("café" prints as "caff"), or gives
// nothing when no such unit has come before it.
platform::String8 narrowString16(const platform::String16& text);
