// UTF-8 to String16 on arbitrary bytes, with the length and with the
// NUL-terminated constructor.
//
// Whatever the bytes, the result is well-formed UTF-16 (every surrogate in a
// pair) of at most one unit per byte. When the bytes are valid UTF-8 (checked
// here independently, by the standard's table of well-formed sequences) the
// decoding is exact: String8::fromUtf16 gives the same bytes back. Otherwise
// re-encoding and decoding again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/string16.h"
#include "platform/string8.h"

namespace {

using platform::String16;
using platform::String8;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool isWellFormedUtf16(const String16& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (isLowSurrogate(text[i])) return false;
    if (isHighSurrogate(text[i])) {
      if (i + 1 >= text.size() || !isLowSurrogate(text[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

// Written apart from the decoder on purpose: ranges of the lead byte and of
// the first continuation byte, as the Unicode standard tabulates them.
bool isValidUtf8(const uint8_t* bytes, size_t size) {
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = bytes[i];
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead <= 0x7F) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, high = 0x8F;
    } else {
      return false;
    }
    if (size - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const uint8_t byte = bytes[i + k];
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const auto* text = reinterpret_cast<const char*>(bytes);
  const String16 decoded(text, size);
  FUZZ_CHECK(decoded.size() <= size);
  FUZZ_CHECK(isWellFormedUtf16(decoded));

  const String8 encoded = String8::fromUtf16(decoded);
  if (isValidUtf8(bytes, size)) {
    FUZZ_CHECK(encoded.view() == std::string_view(text, size));
  } else {
    // At least one U+FFFD stands for the ill-formed bytes.
    FUZZ_CHECK(decoded.view().find(u'\uFFFD') != std::u16string_view::npos);
  }
  FUZZ_CHECK(isValidUtf8(reinterpret_cast<const uint8_t*>(encoded.c_str()), encoded.size()));
  FUZZ_CHECK(String16(encoded.c_str(), encoded.size()) == decoded);

  // The NUL-terminated form reads up to the first NUL and not a byte past it.
  const std::string terminated(text, size);
  const String16 upToNul(terminated.c_str());
  FUZZ_CHECK(upToNul == String16(text, ::strnlen(text, size)));
  return 0;
}
