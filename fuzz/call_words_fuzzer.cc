// The call command's word loop and the intent record on an arbitrary
// argument vector: the input split at NUL bytes into argv words.
//
// The loop consumes every word or stops at the first wrong one with the
// argument-error outcome; the data parcel then holds exactly the values of
// the words consumed, in order, which are read back here word by word.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "call/call.h"
#include "call/intent.h"
#include "call/number.h"
#include "cli/run_values.h"
#include "fuzz_check.h"
#include "platform/ibinder.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"

namespace {

using platform::Parcel;
using platform::STATUS_OK;
using platform::String16;

void expectOptionalString(const Parcel& data, const std::optional<std::string>& text) {
  if (text) {
    FUZZ_CHECK(data.readString16() == String16(text->c_str()));
  } else {
    FUZZ_CHECK(data.readInt32() == -1);
  }
}

// Reads back, in order, the values that the words before `end` must have
// written, walking the words as the loop does.
void expectWords(const std::vector<char*>& argv, int end, const Parcel& data) {
  int i = 0;
  while (i < end) {
    const char* word = argv[i];
    if (std::strcmp(word, "i32") == 0) {
      if (i + 1 >= end) return;  // the missing operand wrote nothing
      int32_t value = 0;
      FUZZ_CHECK(data.readInt32(&value) == STATUS_OK);
      FUZZ_CHECK(value == parseNumber(argv[i + 1]));
      i += 2;
    } else if (std::strcmp(word, "s16") == 0) {
      if (i + 1 >= end) return;
      String16 text;
      FUZZ_CHECK(data.readString16(&text) == STATUS_OK);
      FUZZ_CHECK(text == String16(argv[i + 1]));
      i += 2;
    } else if (std::strcmp(word, "null") == 0) {
      platform::sp<platform::IBinder> object;
      FUZZ_CHECK(data.readStrongBinder(&object) == STATUS_OK);
      FUZZ_CHECK(object == nullptr);
      ++i;
    } else if (std::strcmp(word, "intent") == 0) {
      IntentFields fields;
      ++i;
      while (i < end && applyIntentArgument(argv[i], &fields)) ++i;
      expectOptionalString(data, fields.action);
      expectOptionalString(data, fields.data);
      expectOptionalString(data, fields.type);
      FUZZ_CHECK(data.readInt32() == fields.launchFlags);
      expectOptionalString(data, fields.component);
      FUZZ_CHECK(data.readInt32() == 0);
      FUZZ_CHECK(data.readInt32() == -1);
    } else {
      return;  // the unknown word ends the loop and writes nothing
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(bytes[i]));
    }
  }
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
    // How an argument splits at '=' for the intent record: the key and the
    // value are non-empty and hold no '='.
    const KeyValue pair = splitKeyValue(word.c_str());
    if (pair.key) FUZZ_CHECK(!pair.key->empty() && pair.key->find('=') == std::string::npos);
    if (pair.value) FUZZ_CHECK(pair.key && !pair.value->empty());
    if (pair.value) FUZZ_CHECK(pair.value->find('=') == std::string::npos);
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  int cursor = 0;
  RunValues run{EXIT_OK, false, cursor};
  Parcel data;
  appendArgumentWords(argc, argv.data(), run, data);

  FUZZ_CHECK(cursor >= 0 && cursor <= argc);
  if (run.exitStatus == EXIT_OK) {
    FUZZ_CHECK(!run.usageRequested && cursor == argc);
  } else {
    FUZZ_CHECK(run.exitStatus == EXIT_USAGE_ERROR && run.usageRequested);
  }
  // argv is the caller's: the loop reads it and never writes it.
  for (size_t i = 0; i < words.size(); ++i) FUZZ_CHECK(argv[i] == words[i].data());

  if (data.writeStatus() == STATUS_OK) {
    data.setDataPosition(0);
    expectWords(argv, argc, data);
    FUZZ_CHECK(data.dataPosition() == data.dataSize());
  }
  std::string text;
  platform::TextOutput out(&text);
  data.print(out);
  for (char c : text) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c <= 0x7E));
  return 0;
}
