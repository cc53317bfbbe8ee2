/*
 * Checks how intent arguments split at '=' and how each word fills IntentFields. splitKeyValue is
 * tested case by case against strtok-like splitting. applyIntentArgument is driven word by word on
 * one shared IntentFields, so later words overwrite earlier ones.
 */
#include "call/intent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Text = std::optional<std::string>;

TEST(SplitKeyValue, FollowsStrtokRules) {
  struct Case {
    const char* argument;
    Text key;
    Text value;
  };
  const Case cases[] = {
      {"action=VIEW", "action", "VIEW"},
      {"type", "type", std::nullopt},
      {"type=", "type", std::nullopt},
      {"=type", "type", std::nullopt},      // leading "=" skipped
      {"data==x", "data", "x"},             // a run of "=" is one separator
      {"data=a=b", "data", "a"},            // text after a second "=" dropped
      {"", std::nullopt, std::nullopt},     // no key
      {"===", std::nullopt, std::nullopt},  // no key
  };
  for (const Case& c : cases) {
    // Each case prints its argument on failure, so an empty argument shows as an empty string.
    const KeyValue pair = splitKeyValue(c.argument);
    EXPECT_EQ(pair.key, c.key) << c.argument;
    EXPECT_EQ(pair.value, c.value) << c.argument;
  }
}

TEST(ApplyIntentArgument, SetsFieldsAndStopsOnlyWithoutAKey) {
  IntentFields fields;
  EXPECT_TRUE(applyIntentArgument("action=A", &fields));
  EXPECT_TRUE(applyIntentArgument("action=B", &fields));  // last one wins
  EXPECT_TRUE(applyIntentArgument("launchFlags=16", &fields));
  EXPECT_TRUE(applyIntentArgument("component=c/d", &fields));
  EXPECT_TRUE(applyIntentArgument("i32", &fields));  // unknown keys are consumed and ignored
  // Keys match case-sensitively: "Action" is consumed as an unknown key, so action stays "B".
  EXPECT_TRUE(applyIntentArgument("Action=Z", &fields));
  // An argument made only of separators has no key; only that makes the call return false.
  EXPECT_FALSE(applyIntentArgument("==", &fields));
  EXPECT_EQ(fields.action, Text("B"));
  EXPECT_EQ(fields.data, std::nullopt);
  EXPECT_EQ(fields.launchFlags, 16);
  EXPECT_EQ(fields.component, Text("c/d"));

  // A bare key gives launchFlags 0 rather than keeping the earlier 16.
  EXPECT_TRUE(applyIntentArgument("launchFlags", &fields));
  EXPECT_EQ(fields.launchFlags, 0);
  EXPECT_TRUE(applyIntentArgument("action=", &fields));  // a key without value makes it absent
  EXPECT_EQ(fields.action, std::nullopt);
}

TEST(ApplyIntentArgument, SplitsCategoriesIntoAnyNumberOfNames) {
  IntentFields fields;
  // Empty names before, between and after commas are dropped, leaving two.
  EXPECT_TRUE(applyIntentArgument("categories=,a,,b,", &fields));
  EXPECT_EQ(fields.categories, (std::vector<std::string>{"a", "b"}));

  std::string many = "categories=";
  // A thousand names show there is no fixed limit, and the earlier two are replaced rather than
  // appended to.
  for (int i = 0; i < 1000; ++i) many += "n,";
  EXPECT_TRUE(applyIntentArgument(many.c_str(), &fields));
  EXPECT_EQ(fields.categories.size(), 1000u);

  EXPECT_TRUE(applyIntentArgument("categories", &fields));
  EXPECT_TRUE(fields.categories.empty());
}

}  // namespace
