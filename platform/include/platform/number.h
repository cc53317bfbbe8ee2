// Conversion of command-line text to numbers.
#pragma once

#include <cstdint>

#include "platform/export.h"

namespace platform {

// The C library's atoi() on this system, without its undefined behaviour:
// optional leading white space, an optional sign and decimal digits, stopping
// at the first other character; 0 when there are no digits; never an error.
// Out-of-range input saturates at the range of a 64-bit long, as strtol does,
// and the result keeps the low 32 bits of that value: "4294967295" gives -1
// and "99999999999" gives 1215752191. A null pointer gives 0.
PELQUIN_PLATFORM_API int32_t parseNumber(const char* text);

}  // namespace platform
