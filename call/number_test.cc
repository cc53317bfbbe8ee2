/*
 * Checks parseNumber against atoi-style parsing, including digit runs that overflow 32 and 64
 * bits.
 */
#include "call/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(NumberTest, FollowsAtoiWithoutOverflow) {
  const struct {
    std::string text;
    int32_t value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"+-5", 0},
      {"- 5", 0},
      {"42", 42},
      {"+7", 7},
      {"  -12abc", -12},
      {" \t\n\v\f\r9", 9},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MIN},
      {"4294967295", -1},
      {"4294967296", 0},
      {"99999999999", 1215752191},
      {"-99999999999", -1215752191},
      {"9223372036854775807", -1},
      {"9223372036854775808", -1},
      {"-9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {std::string(400, '9'), -1},
      {"-" + std::string(400, '9'), 0},
  };
  // "4294967296" is 2^32, whose low 32 bits are 0. Past 2^63-1 the magnitude saturates, so 400
  // nines give -1 and their negation gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(parseNumber(c.text.c_str()), c.value) << '"' << c.text << '"';
  }
  EXPECT_EQ(parseNumber(nullptr), 0);
}

}  // namespace
