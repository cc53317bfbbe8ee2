// Status codes returned by every platform operation that can fail.
//
// A status is a plain int32_t: 0 means success, and anything else a failure.
// The platform reserves -1 to -127 (STATUS_RESERVED_MIN to -1): the values
// below are its own and keep their meaning wherever they appear, and the rest
// of the range is kept for later ones. A service may return a platform status
// from its transaction handler in that status's meaning (STATUS_UNKNOWN_CODE,
// STATUS_BAD_VALUE, STATUS_PERMISSION_DENIED, ...); for a meaning of its own
// it uses a positive value or one below STATUS_RESERVED_MIN, which the
// platform passes to the caller untouched and statusName() calls
// "SERVICE_STATUS".
#pragma once

#include <cstdint>

#include "platform/export.h"

namespace platform {

inline constexpr int32_t STATUS_OK = 0;
// Something failed that none of the codes below describes (an unexpected
// system error, for instance).
inline constexpr int32_t STATUS_UNKNOWN_ERROR = -1;
// The object does not implement the transaction code it was sent.
inline constexpr int32_t STATUS_UNKNOWN_CODE = -2;
// The process at the other end is gone: the connection was refused, reset or
// closed. Never retried by the platform.
inline constexpr int32_t STATUS_PEER_GONE = -3;
// Bytes that do not form a valid parcel or frame (a length that lies, a
// negative size, an object table that does not match the data).
inline constexpr int32_t STATUS_BAD_PARCEL = -4;
// A parcel or frame larger than PARCEL_MAX_BYTES (see limits.h).
inline constexpr int32_t STATUS_PARCEL_TOO_LARGE = -5;
// A read ran past the end of the parcel's data.
inline constexpr int32_t STATUS_NOT_ENOUGH_DATA = -6;
// A read asked for an object reference where none was written, or an object
// that the platform cannot send was written.
inline constexpr int32_t STATUS_BAD_TYPE = -7;
// The interface token at the start of a call's data names another interface.
inline constexpr int32_t STATUS_WRONG_INTERFACE = -8;
// A service name that breaks the naming rules (see limits.h).
inline constexpr int32_t STATUS_BAD_NAME = -9;
// The name is held by another live process.
inline constexpr int32_t STATUS_NAME_TAKEN = -10;
// The caller does not hold the name it tried to give up.
inline constexpr int32_t STATUS_NOT_OWNER = -11;
// A documented per-connection or per-process limit was reached.
inline constexpr int32_t STATUS_LIMIT_REACHED = -12;
// An argument outside what the operation accepts.
inline constexpr int32_t STATUS_BAD_VALUE = -13;
// The caller may not do this: a service refused it by the caller's
// credentials, or the service manager's policy refused a registration.
inline constexpr int32_t STATUS_PERMISSION_DENIED = -14;
// A bounded wait ended before the answer came (see limits.h for the bounds).
inline constexpr int32_t STATUS_TIMED_OUT = -15;
// The peer speaks another version of the platform's protocol.
inline constexpr int32_t STATUS_WRONG_VERSION = -16;

// The lowest status that the platform reserves; see above.
inline constexpr int32_t STATUS_RESERVED_MIN = -127;

// The name of a status ("OK", "PEER_GONE", ...) for diagnostics; statuses
// that the platform does not define are named "SERVICE_STATUS". The result is
// a string literal.
PELQUIN_PLATFORM_API const char* statusName(int32_t status);

}  // namespace platform
