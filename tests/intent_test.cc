// The intent record, end to end: each record is compared with the parcel
// that explicit argument words build for the same values. How arguments
// split into keys and values is call/intent_test.cc's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/pelquin_run.h"

namespace {

using Args = std::vector<std::string>;

const Args SERVICES{"--service", "alpha=pelquin.test.IAlpha"};

// Builds the words "call alpha 5" followed by `words`; mergeOutput is passed through so a test can
// read standard error and standard output as one stream.
ProcessResult callAlpha(const Args& words, bool mergeOutput = false) {
  Args args{"call", "alpha", "5"};
  args.insert(args.end(), words.begin(), words.end());
  return runPelquin(SERVICES, args, mergeOutput);
}

// The record written out word by word. Absent strings are the int32 -1.
Args record(const Args& action, const Args& data, const Args& type, const char* launchFlags,
            const Args& component) {
  const Args absent{"i32", "-1"};
  Args words;
  // Fields are written in record order (action, data, type), whichever order the keys were given
  // in.
  for (const Args* field : {&action, &data, &type}) {
    const Args& f = field->empty() ? absent : *field;
    words.insert(words.end(), f.begin(), f.end());
  }
  words.insert(words.end(), {"i32", launchFlags});
  const Args& c = component.empty() ? absent : component;
  words.insert(words.end(), c.begin(), c.end());
  // Every record ends with these same four words, as BareRecord's expected parcel also shows.
  words.insert(words.end(), {"i32", "0", "i32", "-1"});
  return words;
}

void expectSameParcel(const Args& intentWords, const Args& explicitWords) {
  const ProcessResult expected = callAlpha(explicitWords);
  // Asserted first, so a bad explicit form stops the test rather than being compared.
  ASSERT_EQ(expected.exitStatus, 0) << expected.err;
  const ProcessResult run = callAlpha(intentWords);
  EXPECT_EQ(run.out, expected.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(Intent, BareRecord) {
  expectSameParcel({"intent"}, {"i32", "-1", "i32", "-1", "i32", "-1", "i32", "0", "i32", "-1",
                                "i32", "0", "i32", "-1"});
}

TEST(Intent, EveryKeyInItsPlace) {
  // The keys are given out of record order on purpose; categories adds no words to the expected
  // record.
  expectSameParcel({"intent", "component=c/.C", "type=t/x", "data=d:1", "launchFlags=16",
                    "action=VIEW", "categories=a,b"},
                   record({"s16", "VIEW"}, {"s16", "d:1"}, {"s16", "t/x"}, "16", {"s16", "c/.C"}));
}

TEST(Intent, ArgumentWithoutAKeyEndsTheRecordAndIsReported) {
  // Only the action appears, because the key-less word ends the record and "i32 9" is never sent.
  const ProcessResult expected = callAlpha(record({"s16", "A"}, {}, {}, "0", {}));
  for (const char* noKey : {"", "=="}) {
    SCOPED_TRACE(noKey);
    const ProcessResult run = callAlpha({"intent", "action=A", noKey, "i32", "9"}, true);
    // The report comes before the call's output, and the usage text follows it, with exit status
    // 10.
    EXPECT_EQ(run.out,
              std::string("pelquin: unknown option ") + noKey + "\n" + expected.out + USAGE);
    EXPECT_EQ(run.exitStatus, 10);
  }
}

}  // namespace
