// The platform's one reader of unsigned numbers written by people or by a
// service manager: the daemon's options, its policy file, the variables of
// socket activation, and the pids that /proc lists. Strict, so that a typo
// is refused instead of read as another number. (The tool's argument words
// follow their own rules: see call/number.h.)
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Reads all of `text` as an unsigned number in `base` (2 to 10): one or more
// digits of that base and nothing else, so no sign, space, prefix or trailing
// character; leading zeros are allowed. False when the text is anything else
// or its value is above `max`, however many digits it has; *value is set only
// on success.
[[nodiscard]] bool parseUnsigned(std::string_view text, uint64_t max, uint64_t* value,
                                 unsigned base = 10);

}  // namespace platform
