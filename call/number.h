// The tool's conversion of argument words to numbers: call's CODE, i32
// values and an intent's launch flags.
#pragma once

#include <cstdint>

// The C library's atoi() on this system, without its undefined behaviour:
// optional leading white space, an optional sign and decimal digits, stopping
// at the first other character; 0 when there are no digits; never an error.
// Out-of-range input saturates at the range of a 64-bit long, as strtol does,
// and the result keeps the low 32 bits of that value: "4294967295" gives -1
// and "99999999999" gives 1215752191. A null pointer gives 0.
[[nodiscard]] int32_t parseNumber(const char* text);
