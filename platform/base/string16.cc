#include "platform/string16.h"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

void appendCodePoint(std::u16string* out, uint32_t codePoint) {
  if (codePoint < 0x10000) {
    out->push_back(static_cast<char16_t>(codePoint));
  } else {
    codePoint -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
  }
}

// Decodes by the well-formed byte sequences of the Unicode standard (its
// table of them in the UTF-8 section). The lead byte fixes how many
// continuation bytes follow and the range the first of them must fall in;
// that range is what rules out overlong forms (E0, F0), encoded surrogates
// (ED) and values above U+10FFFF (F4). A sequence that stops matching
// becomes one U+FFFD covering the bytes that did match (its maximal subpart)
// and decoding resumes at the byte that did not, so a valid character right
// after a broken one is never swallowed.
std::u16string decodeUtf8(const unsigned char* bytes, size_t length) {
  std::u16string out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t continuations = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    uint32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
      codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      codePoint = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      codePoint = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or F5..FF: never part of a
      // well-formed sequence.
      out.push_back(REPLACEMENT);
      ++i;
      continue;
    }
    size_t next = i + 1;
    bool complete = true;
    for (size_t k = 0; k < continuations; ++k) {
      if (next >= length || bytes[next] < low || bytes[next] > high) {
        complete = false;
        break;
      }
      codePoint = (codePoint << 6) | (bytes[next] & 0x3F);
      ++next;
      low = 0x80;
      high = 0xBF;
    }
    if (complete) {
      appendCodePoint(&out, codePoint);
    } else {
      out.push_back(REPLACEMENT);
    }
    i = next;
  }
  return out;
}

}  // namespace

String16::String16(const char* utf8) : String16(utf8, utf8 == nullptr ? 0 : std::strlen(utf8)) {}

String16::String16(const char* utf8, size_t length) {
  if (utf8 != nullptr) {
    units_ = decodeUtf8(reinterpret_cast<const unsigned char*>(utf8), length);
  }
}

String16::String16(std::u16string_view units) : units_(units) {}

}  // namespace platform
