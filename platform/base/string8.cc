/*
 * Holds bytes in a std::string, treats null pointers as empty text, and turns String16 code units
 * into UTF-8 one code point at a time.
 */
#include "platform/string8.h"

#include <cstdint>
#include <cstring>

#include "platform/string16.h"

namespace platform {

String8::String8(const char* text) {
  if (text != nullptr) bytes_.assign(text);
}

String8::String8(const char* text, size_t length) {
  if (text != nullptr) bytes_.assign(text, length);
}

String8 String8::fromUtf16(const String16& text) {
  String8 out;
  std::string& bytes = out.bytes_;
  // One byte per unit is the least the result can need; non-ASCII units make it grow.
  bytes.reserve(text.size());
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    uint32_t codePoint = text[i];
    // Only a high surrogate followed by a low one forms a pair: D800 DF48 gives 0x10000 + (0 <<
    // 10) + 0x348 = 0x10348, which encodes as F0 90 8D 88.
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < size && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      codePoint = 0xFFFD;
    }
    if (codePoint < 0x80) {
      bytes.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
      bytes.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
      bytes.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
      bytes.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
      bytes.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
      bytes.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
  }
  return out;
}

void String8::append(const char* text) {
  if (text != nullptr) bytes_.append(text);
}

// The length form keeps embedded NUL bytes.
void String8::append(const char* text, size_t length) {
  if (text != nullptr) bytes_.append(text, length);
}

}  // namespace platform
