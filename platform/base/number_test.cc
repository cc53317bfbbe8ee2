/*
 * A table test of parseUnsigned(). Each row gives the text, the maximum, the base and the expected
 * result and value, and every failing row must leave the output as it was.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace platform {
namespace {

TEST(ParseUnsignedTest, TakesWholeNumbersUpToTheMaximumOnly) {
  // No row expects this value, so any write to the output on failure shows up in the second check.
  constexpr uint64_t UNTOUCHED = 12345;
  const struct {
    std::string text;
    uint64_t max;
    unsigned base;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"", UINT64_MAX, 10, false, 0},
      {"0", UINT64_MAX, 10, true, 0},
      {"42", UINT64_MAX, 10, true, 42},
      {"+1", UINT64_MAX, 10, false, 0},
      {"-1", UINT64_MAX, 10, false, 0},
      {" 1", UINT64_MAX, 10, false, 0},
      {"1 ", UINT64_MAX, 10, false, 0},
      {"12a", UINT64_MAX, 10, false, 0},
      {"0x10", UINT64_MAX, 10, false, 0},
      {"18446744073709551615", UINT64_MAX, 10, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, 10, false, 0},
      {"4096", 4096, 10, true, 4096},
      {"4097", 4096, 10, false, 0},
      {"5", 0, 10, false, 0},
      {std::string(40, '0') + "7", 7, 10, true, 7},
      {"0777", 0777, 8, true, 0777},
      {"1000", 0777, 8, false, 0},
      {"8", 0777, 8, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t value = UNTOUCHED;
    // The message names the text, maximum and base, so a failing row can be found among the
    // others.
    EXPECT_EQ(parseUnsigned(c.text, c.max, &value, c.base), c.ok)
        << '"' << c.text << "\" max " << c.max << " base " << c.base;
    EXPECT_EQ(value, c.ok ? c.value : UNTOUCHED) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace platform
