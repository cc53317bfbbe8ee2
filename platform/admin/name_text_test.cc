// The escaping of names that pelquinctl prints.

#include "name_text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(EscapeName, WritesPrintableTextAsUtf8) {
  EXPECT_EQ(escapeName(u"echo"), "echo");
  // Shell characters are the reader's to quote; they pass unchanged.
  EXPECT_EQ(escapeName(u"a b'c\"$d*e: [f]"), "a b'c\"$d*e: [f]");
  EXPECT_EQ(escapeName(u"caf\u00e9"), "caf\xc3\xa9");
  EXPECT_EQ(escapeName(u"\u00a0\u07ff\u0800\uffff"), "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf");
  // A surrogate pair is one code point, U+1F600.
  EXPECT_EQ(escapeName(u"x\U0001F600y"), "x\xf0\x9f\x98\x80y");
  EXPECT_EQ(escapeName(u"\U00010000\U0010FFFF"), "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
  EXPECT_EQ(escapeName(u""), "");
}

TEST(EscapeName, EscapesBackslashAndWhatIsNotSafe) {
  EXPECT_EQ(escapeName(u"a\\b"), "a\\\\b");
  EXPECT_EQ(escapeName(u"\\u0041"), "\\\\u0041");
  // C1 controls at both ends of their range, and the characters around them.
  EXPECT_EQ(escapeName(u"\u007e\u0080\u0085\u009f\u00a0"), "~\\u0080\\u0085\\u009F\xc2\xa0");
  // What reorders or breaks text, at both ends of each range, and the
  // characters around them.
  EXPECT_EQ(escapeName(u"\u061b\u061c\u061d"), "\xd8\x9b\\u061C\xd8\x9d");
  EXPECT_EQ(escapeName(u"\u200d\u200e\u200f\u2010"), "\xe2\x80\x8d\\u200E\\u200F\xe2\x80\x90");
  EXPECT_EQ(escapeName(u"\u2027\u2028\u2029\u202a\u202e\u202f"),
            "\xe2\x80\xa7\\u2028\\u2029\\u202A\\u202E\xe2\x80\xaf");
  EXPECT_EQ(escapeName(u"\u2065\u2066\u2069\u206a"), "\xe2\x81\xa5\\u2066\\u2069\xe2\x81\xaa");
  // Names never hold C0 controls nor DEL, but a reader is not trusted to know.
  EXPECT_EQ(escapeName(std::u16string(u"\0\x1f\x7f", 3)), "\\u0000\\u001F\\u007F");
}

TEST(EscapeName, EscapesLoneSurrogates) {
  const char16_t high = 0xD83D, low = 0xDE00;
  EXPECT_EQ(escapeName(std::u16string{high}), "\\uD83D");
  EXPECT_EQ(escapeName(std::u16string{low}), "\\uDE00");
  EXPECT_EQ(escapeName(std::u16string{high, u'a'}), "\\uD83Da");
  EXPECT_EQ(escapeName(std::u16string{low, high}), "\\uDE00\\uD83D");
  EXPECT_EQ(escapeName(std::u16string{high, high, low}), "\\uD83D\xf0\x9f\x98\x80");
  EXPECT_EQ(escapeName(std::u16string{high, low, low}), "\xf0\x9f\x98\x80\\uDE00");
  EXPECT_EQ(escapeName(std::u16string{0xDBFF, 0xDC00, 0xD800}), "\xf4\x8f\xb0\x80\\uD800");
}

}  // namespace
}  // namespace platform
