/*
 * Builds a host's abstract socket name from the prefix and the id as 16 zero-padded hex digits.
 */
#include "base/wire_coding.h"

#include <cinttypes>
#include <cstdio>

#include "base/wire_format.h"

namespace platform {

std::string hostEndpointName(uint64_t hostId) {
  // Holds 16 digits and the terminator; for example, id 0x2a gives 000000000000002a.
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016" PRIx64, hostId);
  return std::string(HOST_ENDPOINT_PREFIX) + digits;
}

}  // namespace platform
