#include "inspect/interface_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/status.h"

namespace {

using platform::String16;

std::string narrow(std::u16string_view units) {
  return std::string(narrowString16(String16(units)).view());
}

TEST(NarrowString16, KeepsNarrowUnitsAndRepeatsThePendingByteForWideOnes) {
  EXPECT_EQ(narrow(u""), "");
  EXPECT_EQ(narrow(u"abc"), "abc");
  EXPECT_EQ(narrow(u"caf\u00e9"), "caff");
  EXPECT_EQ(narrow(u"\u007f\u0080"), "\x7f\x7f");  // the boundary on both sides
  // A character outside the Basic Multilingual Plane is two wide units.
  EXPECT_EQ(narrow(u"a\U0001F600b"), "aaab");
}

TEST(NarrowString16, WideUnitsBeforeAnyNarrowOneAddNothing) {
  EXPECT_EQ(narrow(u"\u00e9\u00e9x\u00e9"), "xx");
  EXPECT_EQ(narrow(u"\u4e2d\u6587"), "");
}

TEST(NarrowString16, AZeroUnitLeavesNoByteAndResetsThePendingOne) {
  const std::u16string units{u'a', u'\0', u'\u00e9', u'b'};
  EXPECT_EQ(narrow(units), "ab");
}

// A service that names its interface, or names none when `refuse` is set.
class Named : public platform::LocalService {
 public:
  Named(const char* name, bool refuse)
      : LocalService(refuse ? std::optional<String16>() : String16(name)) {}
};

TEST(QueryInterfaceName, GivesTheNameOrEmptyForNullAndRefusingObjects) {
  EXPECT_EQ(queryInterfaceName(nullptr), String16());
  EXPECT_EQ(queryInterfaceName(platform::sp<Named>::make("pelquin.test.INamed", false)),
            String16("pelquin.test.INamed"));
  EXPECT_EQ(queryInterfaceName(platform::sp<Named>::make("pelquin.test.INamed", true)), String16());
}

}  // namespace
