/*
 * Builds the intent record. appendIntent feeds each argument to applyIntentArgument, which splits
 * it with splitKeyValue and stores the value in IntentFields. The fields are then written in the
 * fixed order, with writeOptionalString for the optional strings. A field never given stays absent
 * and is written as -1.
 */
#include "call/intent.h"

#include <string.h>

#include <cassert>

#include "call/number.h"
#include "platform/string16.h"

namespace {

// strtok_r writes into the text it splits, so it works on this copy and never
// on argv.
std::vector<std::string> splitAt(const char* text, const char* separators) {
  std::vector<std::string> tokens;
  std::string copy(text);
  char* rest = nullptr;
  // strtok_r treats a run of separators as one and skips leading ones. For example, "a==b=c" gives
  // the tokens a, b and c, and "=x" gives only x.
  for (char* token = strtok_r(copy.data(), separators, &rest); token != nullptr;
       token = strtok_r(nullptr, separators, &rest)) {
    tokens.emplace_back(token);
  }
  return tokens;
}

}  // namespace

KeyValue splitKeyValue(const char* argument) {
  std::vector<std::string> tokens = splitAt(argument, "=");
  KeyValue result;
  // With no tokens the key stays absent, and applyIntentArgument then rejects the argument. A
  // single token such as "action" gives a key with no value.
  if (!tokens.empty()) result.key = std::move(tokens[0]);
  if (tokens.size() >= 2) result.value = std::move(tokens[1]);
  return result;
}

bool applyIntentArgument(const char* argument, IntentFields* fields) {
  KeyValue pair = splitKeyValue(argument);
  // Returning before any assignment leaves the fields untouched for a keyless argument.
  if (!pair.key) return false;
  const std::string& key = *pair.key;
  if (key == "action") {
    fields->action = std::move(pair.value);
  } else if (key == "data") {
    fields->data = std::move(pair.value);
  } else if (key == "type") {
    fields->type = std::move(pair.value);
  } else if (key == "launchFlags") {
    // A present value goes through parseNumber; an absent one resets the flags to 0.
    fields->launchFlags = pair.value ? parseNumber(pair.value->c_str()) : 0;
  } else if (key == "component") {
    fields->component = std::move(pair.value);
  } else if (key == "categories") {
    // Empty pieces are dropped: "a,,b" gives the two categories a and b.
    fields->categories =
        pair.value ? splitAt(pair.value->c_str(), ",") : std::vector<std::string>();
  }
  return true;
}

void writeOptionalString(platform::Parcel& parcel, const std::optional<std::string>& text) {
  if (text) {
    parcel.writeString16(platform::String16(text->c_str()));
  } else {
    // The int32 -1 takes the place of the string for an absent field.
    parcel.writeInt32(-1);
  }
}

void appendIntent(int argc, char** argv, RunValues& run, platform::Parcel& data) {
  assert(run.cursor < argc && strcmp(argv[run.cursor], "intent") == 0);
  ++run.cursor;
  IntentFields fields;
  while (run.cursor < argc && applyIntentArgument(argv[run.cursor], &fields)) ++run.cursor;

  // A failed write marks the parcel failed and the transaction reports it, so
  // the individual statuses need no checking here.
  writeOptionalString(data, fields.action);
  writeOptionalString(data, fields.data);
  writeOptionalString(data, fields.type);
  data.writeInt32(fields.launchFlags);
  writeOptionalString(data, fields.component);
  data.writeInt32(0);
  data.writeInt32(-1);
}
