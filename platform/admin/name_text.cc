#include "name_text.h"

#include "platform/string16.h"
#include "platform/string8.h"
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

}  // namespace

std::string escapeName(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  // Runs of code units that are written as they are go to UTF-8 through
  // String8, the platform's one encoder; such a run never holds a lone
  // surrogate, which String8 would replace.
  size_t run = 0;
  auto endRun = [&](size_t i) {
    if (i > run) out.append(String8::fromUtf16(String16(units.substr(run, i - run))).view());
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      ++i;
    } else if (unit == u'\\' || needsEscape(unit)) {
      endRun(i);
      if (unit == u'\\') {
        out.append("\\\\");
      } else {
        appendUnitEscape(unit, &out);
      }
      run = i + 1;
    }
  }
  endRun(units.size());
  return out;
}

}  // namespace platform
