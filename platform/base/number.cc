/*
 * Reads a whole unsigned number digit by digit, checking it against the caller's maximum in a way
 * that cannot overflow.
 */
#include "base/number.h"

#include <cassert>

namespace platform {

bool parseUnsigned(std::string_view text, uint64_t max, uint64_t* value, unsigned base) {
  assert(base >= 2 && base <= 10);
  if (text.empty()) return false;
  uint64_t parsed = 0;
  for (const char c : text) {
    if (c < '0' || c >= static_cast<char>('0' + base)) return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // parsed * base + digit <= max, asked without overflowing.
    if (digit > max || parsed > (max - digit) / base) return false;
    parsed = parsed * base + digit;
  }
  *value = parsed;
  return true;
}

}  // namespace platform
