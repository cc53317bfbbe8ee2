// String16: the platform's UTF-16 string.
#pragma once

#include <cassert>
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

class PELQUIN_PLATFORM_API String16 {
 public:
  String16() = default;

  // Decodes NUL-terminated UTF-8. Decoding never fails: each maximal
  // ill-formed subsequence (stray continuation bytes, overlong forms, encoded
  // surrogates, values above U+10FFFF, truncated sequences) becomes one
  // U+FFFD, as the Unicode standard recommends, and nothing past the
  // terminating NUL is read. Code points above U+FFFF become surrogate pairs.
  // A null pointer gives the empty string.
  explicit String16(const char* utf8);
  // The same decoding over exactly `length` bytes, which may include NULs.
  String16(const char* utf8, size_t length);
  // Takes code units as they are, lone surrogates included.
  explicit String16(std::u16string_view units);

  // The length in UTF-16 code units.
  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  // Code unit `index`; requires index < size().
  char16_t operator[](size_t index) const {
    assert(index < units_.size());
    return units_[index];
  }
  const char16_t* data() const { return units_.data(); }
  std::u16string_view view() const { return units_; }

  // Comparison is by code unit values, which is the order of listings.
  friend bool operator==(const String16&, const String16&) = default;
  friend std::strong_ordering operator<=>(const String16& a, const String16& b) {
    return a.units_ <=> b.units_;
  }

 private:
  std::u16string units_;
};

}  // namespace platform
