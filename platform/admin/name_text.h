// How pelquinctl writes a service name: exact, and safe to show.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A service name as UTF-8 text that can be read back exactly and that holds
// no byte a terminal or a line-oriented script could trip on:
//  - a backslash becomes "\\";
//  - a C0 control (U+0000 to U+001F), U+007F, a C1 control (U+0080 to
//    U+009F), a character that reorders or breaks text (a bidirectional
//    control, U+2028 or U+2029: platform/text_escape.h) and a lone surrogate
//    (a high one not followed by a low one, or a low one not preceded by a
//    high one) become "\u" and four upper-case hexadecimal digits of the
//    code unit, as "\u0085", "\u202E" or "\uD800";
//  - everything else is its UTF-8 encoding, a surrogate pair as one
//    four-byte sequence.
// So the result never holds a byte below 0x20, 0x7F, nor a NUL, and a
// backslash in it always starts "\\" or "\uXXXX".
std::string escapeName(std::u16string_view units);

}  // namespace platform
