#include "name_text.h"

#include <cstdint>

#include "platform/text_escape.h"

namespace platform {
namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code units that are written as "\uXXXX" when they stand alone.
bool needsEscape(char16_t unit) {
  return isControlCharacter(unit) || reordersOrBreaksText(unit) || isHighSurrogate(unit) ||
         isLowSurrogate(unit);
}

void appendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

std::string escapeName(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit == u'\\') {
      out.append("\\\\");
    } else if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      const uint32_t code = 0x10000 + ((uint32_t{unit} - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      appendUtf8(code, &out);
      ++i;
    } else if (needsEscape(unit)) {
      appendUnitEscape(unit, &out);
    } else {
      appendUtf8(unit, &out);
    }
  }
  return out;
}

}  // namespace platform
