#include "platform/text_escape.h"

namespace platform {

bool isControlCharacter(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

bool reordersOrBreaksText(char32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void appendUnitEscape(char16_t unit, std::string* out) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(HEX[(unit >> shift) & 0xF]);
}

}  // namespace platform
