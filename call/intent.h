// The intent record: the fixed record that the argument word "intent" appends
// to a call's data parcel, built from the key=value arguments after it.
//
// The record, in order:
//   1 action       optional string
//   2 data         optional string
//   3 type         optional string
//   4 launchFlags  int32
//   5 component    optional string
//   6 0            int32, the number of categories (names are never sent)
//   7 -1           int32
// An optional string is written with writeOptionalString() below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_values.h"
#include "platform/parcel.h"

// The fields gathered from the key=value arguments.
struct IntentFields {
  std::optional<std::string> action;
  std::optional<std::string> data;
  std::optional<std::string> type;
  int32_t launchFlags = 0;
  std::optional<std::string> component;
  // Split from the "categories" value at ","; kept but not sent.
  std::vector<std::string> categories;
};

// One argument split at "=" as strtok_r does with the separators "=": a run
// of "=" counts as one and leading "=" are skipped. The key is the first
// token, the value the second; text after the second token is dropped.
struct KeyValue {
  std::optional<std::string> key;  // absent for "" or "=" only
  std::optional<std::string> value;
};
KeyValue splitKeyValue(const char* argument);

// Applies one argument to `fields`. Returns false, changing nothing, when the
// argument has no key; then it is not part of the record. Unknown keys are
// accepted and ignored; a key given twice keeps its last value. "launchFlags"
// without a value sets 0.
[[nodiscard]] bool applyIntentArgument(const char* argument, IntentFields* fields);

// A present text as writeString16 of its UTF-8 decoding; an absent one as the
// int32 -1 in the place of the string.
void writeOptionalString(platform::Parcel& parcel, const std::optional<std::string>& text);

// Called from call's word loop with run.cursor on "intent": consumes every
// following argument that has a key, then appends the record to `data`. Leaves
// the cursor on the first argument it did not consume (the end, or an
// argument without a key for the word loop to report). Reports no error.
void appendIntent(int argc, char** argv, RunValues& run, platform::Parcel& data);
