// String8: the platform's 8-bit string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

class String16;

class PELQUIN_PLATFORM_API String8 {
 public:
  String8() = default;
  // Copies NUL-terminated text; a null pointer gives the empty string.
  explicit String8(const char* text);
  String8(const char* text, size_t length);

  // Encodes UTF-16 as UTF-8, with U+FFFD for each lone surrogate. For logs and
  // messages; it is not a byte-for-byte rendering.
  static String8 fromUtf16(const String16& text);

  // Appends NUL-terminated text; empty text (or a null pointer) changes
  // nothing.
  void append(const char* text);
  void append(const char* text, size_t length);

  const char* c_str() const { return bytes_.c_str(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }

  friend bool operator==(const String8&, const String8&) = default;

 private:
  std::string bytes_;
};

}  // namespace platform
