// How the wire's values are laid in bytes, written once: little-endian words
// and code units, the padded size of a string, and the socket name of a
// host. wire_format.h says where each value goes; this says how one is
// encoded. The parcel, its printer, the frames and the daemon all use these.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/limits.h"

namespace platform {

// The 32-bit word at `bytes` (any alignment). The byte order is the
// format's, not the host's, so it goes byte by byte; compilers turn this
// into one load on a little-endian machine.
[[nodiscard]] inline uint32_t loadWord(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// Writes `value` as the 32-bit word at `bytes` (any alignment).
inline void storeWord(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

// The 16-bit word at `bytes` (any alignment): a UTF-16 code unit of a
// string, in the format's byte order as loadWord() reads a word.
[[nodiscard]] inline uint16_t loadUnit(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// Writes `unit` as the 16-bit word at `bytes` (any alignment).
inline void storeUnit(uint8_t* bytes, uint16_t unit) {
  bytes[0] = static_cast<uint8_t>(unit);
  bytes[1] = static_cast<uint8_t>(unit >> 8);
}

// `size` rounded up to a multiple of 4. Only for sizes known to be far below
// SIZE_MAX, as every size bounded by PARCEL_MAX_BYTES is.
[[nodiscard]] constexpr size_t padTo4(size_t size) {
  assert(size <= SIZE_MAX - 3);
  return (size + 3) & ~size_t{3};
}

// The bytes a string of `units` UTF-16 code units takes in a parcel: its
// length word, then its units padded to a multiple of 4. SIZE_MAX when it
// could never fit in a parcel, so that a caller compares it with a limit
// without overflow.
[[nodiscard]] constexpr size_t stringBytes(size_t units) {
  return units > PARCEL_MAX_BYTES / 2 ? SIZE_MAX : 4 + padTo4(units * 2);
}

// The abstract socket name (without its leading NUL) on which the hosting
// process `hostId` listens: HOST_ENDPOINT_PREFIX and 16 lower-case hex digits.
[[nodiscard]] std::string hostEndpointName(uint64_t hostId);

}  // namespace platform
