/*
 * Tests UTF-8 decoding into String16 case by case, malformed input of each kind included, then the
 * UTF-16 to UTF-8 direction and appending through String8.
 */
#include "platform/string16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/string8.h"

namespace platform {
namespace {

struct DecodeCase {
  const char* name;
  std::string utf8;
  std::u16string units;
};

// Decodes `bytes` from a heap block of exactly their size, so that the
// sanitizer build catches any read past the given length.
std::u16string decodeExact(const std::string& bytes) {
  auto block = std::make_unique<char[]>(bytes.size());
  std::memcpy(block.get(), bytes.data(), bytes.size());
  return std::u16string(String16(block.get(), bytes.size()).view());
}

TEST(String16Test, DecodesUtf8ReplacingEachMaximalSubpart) {
  // Each case holds the count of U+FFFD the maximal-subpart rule gives: in "overlong three bytes"
  // E0 needs A0..BF next, so 80 ends it and E0, 80 and AF each become one replacement; in "broken
  // then valid" F0 9F 98 match and E2 does not, so one replacement covers three bytes and E2 82 AC
  // still decodes to U+20AC.
  const DecodeCase cases[] = {
      {"empty", "", u""},
      {"ascii", "hi", u"hi"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"four bytes to a pair", "\xF0\x90\x8D\x88", u"\U00010348"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stray continuations",
       "A\x80\xBF"
       "B",
       u"A\uFFFD\uFFFDB"},
      {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead F5", "\xF5\x80", u"\uFFFD\uFFFD"},
      {"byte FF", "a\xFF", u"a\uFFFD"},
      {"broken then ascii",
       "\xE2\x82"
       "A",
       u"\uFFFD"
       "A"},
      {"broken then valid", "\xF0\x9F\x98\xE2\x82\xAC", u"\uFFFD\u20AC"},
      {"truncated at end", "ok\xF0\x9F\x98", u"ok\uFFFD"},
      {"lone lead at end", "\xC3", u"\uFFFD"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decodeExact(c.utf8), c.units) << c.name;
  }
}

TEST(String16Test, StopsAtTheLengthOrTheTerminator) {
  // The full three bytes give one unit, and the exact-size block shows that nothing past them is
  // read.
  EXPECT_EQ(decodeExact("\xE2\x82\xAC").size(), 1u);
  // Length 2 stops inside the sequence, so the two bytes that matched become one replacement.
  EXPECT_EQ(String16("\xE2\x82\xAC", 2).view(), u"\uFFFD");
  // The const char* constructor measures with strlen, so the text stops at the first NUL.
  EXPECT_EQ(String16("ab\0cd").view(), u"ab");
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).empty());
  EXPECT_EQ(String16("\xF0\x90\x8D\x88").size(), 2u);  // counted in code units
}

// Lone surrogates, a low one before a high one, and a high one at the end each encode as EF BF BD,
// the UTF-8 form of U+FFFD.
TEST(String8Test, EncodesUtf16AndReplacesLoneSurrogates) {
  const struct {
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {u"h\u00E9\u20AC\U00010348", "h\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88"},
      {std::u16string(1, char16_t{0xD800}), "\xEF\xBF\xBD"},
      {std::u16string{char16_t{0xDC00}, u'a'},
       "\xEF\xBF\xBD"
       "a"},
      {std::u16string{u'a', char16_t{0xDBFF}}, "a\xEF\xBF\xBD"},
      {std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String8::fromUtf16(String16(c.units)).view(), c.utf8);
  }
}

TEST(String8Test, AppendsText) {
  String8 text("ab");
  text.append("");
  // A null pointer and an empty string both leave the text as it was.
  text.append(nullptr);
  EXPECT_EQ(text.view(), "ab");
  text.append("c\0d", 3);
  text.append("e");
  EXPECT_EQ(text.view(), std::string_view("abc\0de", 6));
  EXPECT_TRUE(String8(nullptr).empty());
}

}  // namespace
}  // namespace platform
