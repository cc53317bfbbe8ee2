#include "call/number.h"

namespace {

// isspace() in the C locale, whatever locale the process has set.
bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t parseNumber(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (isCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The magnitude is kept unsigned and stops growing at the bound, so no
  // arithmetic here can overflow however many digits follow.
  const uint64_t bound = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (bound - digit) / 10) {
      magnitude = bound;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  // Two's complement negation in unsigned arithmetic; the low 32 bits are the
  // same as those of the signed 64-bit value.
  const uint64_t value = negative ? ~magnitude + 1 : magnitude;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}
