// Which characters of text that others chose (a service name, say) the
// platform's programs escape before a person reads it. The daemon's log and
// pelquinctl write their escapes each in their own form, but escape the same
// characters, decided here.
#pragma once

#include <string>

#include "platform/export.h"

namespace platform {

// The C0 controls (U+0000 to U+001F), DEL and the C1 controls (U+0080 to
// U+009F): terminals act on some of them, and a line feed forges a line.
PELQUIN_PLATFORM_API bool isControlCharacter(char32_t code);

// The characters that reorder or break text without being controls: the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), with which a name can show as another or turn the rest of its
// line around, and the line and paragraph separators U+2028 and U+2029, at
// which some viewers start a new line. Both the log and pelquinctl write
// them as "\uXXXX" (appendUnitEscape).
PELQUIN_PLATFORM_API bool reordersOrBreaksText(char32_t code);

// Appends "\u" and the four upper-case hexadecimal digits of `unit`.
PELQUIN_PLATFORM_API void appendUnitEscape(char16_t unit, std::string* out);

}  // namespace platform
