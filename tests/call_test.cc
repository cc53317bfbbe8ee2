// The call command against the sandbox's echo services, which reply with the
// code, the flags and the data parcel exactly as received. Every expected
// reply is built with the platform's own Parcel, so each argument word's
// encoding is checked byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ibinder.h"
#include "platform/parcel.h"
#include "platform/string16.h"
#include "tests/support/pelquin_run.h"

namespace {

using Args = std::vector<std::string>;
using platform::Parcel;
using platform::String16;

const char* const IALPHA = "pelquin.test.IAlpha";
// beta does not answer the interface query; gamma answers it with the empty name.
const Args SERVICES{"--service", "alpha=pelquin.test.IAlpha", "--service", "beta", "--service",
                    "gamma="};

Args callAlpha(const char* code, const Args& words) {
  Args args{"call", "alpha", code};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

TEST(Call, EncodesEachArgumentWord) {
  const ProcessResult bare = runPelquin(SERVICES, callAlpha("3", {}));
  EXPECT_EQ(bare.out, resultLine(echoReply(3, IALPHA, Parcel())));
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(bare.exitStatus, 0);

  Parcel values;
  values.writeInt32(-5);
  values.writeString16(String16("h\xc3\xa9\xf0\x9f\x98\x80"));
  values.writeStrongBinder(nullptr);
  values.writeInt32(12);
  values.writeString16(String16(""));
  const ProcessResult run =
      runPelquin(SERVICES, callAlpha("3", {"i32", "-5", "s16", "h\xc3\xa9\xf0\x9f\x98\x80", "null",
                                           "i32", "12abc", "s16", ""}));
  EXPECT_EQ(run.out, resultLine(echoReply(3, IALPHA, values)));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(Call, ConvertsTheCodeLikeAtoiWithTheSameBits) {
  EXPECT_EQ(runPelquin(SERVICES, callAlpha("abc", {})).out,
            resultLine(echoReply(0, IALPHA, Parcel())));
  EXPECT_EQ(runPelquin(SERVICES, callAlpha(" +42x", {})).out,
            resultLine(echoReply(42, IALPHA, Parcel())));
  const std::string allBits = resultLine(echoReply(0xFFFFFFFF, IALPHA, Parcel()));
  EXPECT_EQ(runPelquin(SERVICES, callAlpha("-1", {})).out, allBits);
  EXPECT_EQ(runPelquin(SERVICES, callAlpha("4294967295", {})).out, allBits);
}

TEST(Call, MissingServiceOrCodeIsAUsageErrorWithoutTransaction) {
  ProcessResult run = runPelquin(SERVICES, {"call"});
  EXPECT_EQ(run.out, USAGE);
  EXPECT_EQ(run.err, "pelquin: No service specified for call\n");
  EXPECT_EQ(run.exitStatus, 10);

  run = runPelquin(SERVICES, {"call", "alpha"});
  EXPECT_EQ(run.out, USAGE);
  EXPECT_EQ(run.err, "pelquin: No code specified for call\n");
  EXPECT_EQ(run.exitStatus, 10);
}

TEST(Call, UnregisteredOrNamelessServiceDoesNotExist) {
  for (const char* name : {"nosuch", "beta", "gamma"}) {
    const ProcessResult run = runPelquin(SERVICES, {"call", name, "3", "i32", "1"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("pelquin: Service ") + name + " does not exist\n");
    EXPECT_EQ(run.exitStatus, 10);
  }
}

TEST(Call, ArgumentErrorStillSendsWhatCameBefore) {
  Parcel one;
  one.writeInt32(1);
  struct Case {
    Args words;
    const Parcel& sent;
    std::string message;
  };
  const Parcel none;
  const Case cases[] = {
      {{"i32"}, none, "pelquin: no integer supplied for 'i32'\n"},
      {{"i32", "1", "s16"}, one, "pelquin: no string supplied for 's16'\n"},
      {{"I32", "5"}, none, "pelquin: unknown option I32\n"},
      // Later words are not read, not even a second error.
      {{"i32", "1", "bogus", "i32", "2", "s16"}, one, "pelquin: unknown option bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult run = runPelquin(SERVICES, callAlpha("3", c.words));
    EXPECT_EQ(run.out, resultLine(echoReply(3, IALPHA, c.sent)) + USAGE);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.exitStatus, 10);
  }

  // Through one pipe: the message, then the result, then the usage text.
  const ProcessResult merged = runPelquin(SERVICES, callAlpha("3", {"i32", "1", "x"}), true);
  EXPECT_EQ(merged.out,
            "pelquin: unknown option x\n" + resultLine(echoReply(3, IALPHA, one)) + USAGE);
  EXPECT_EQ(merged.exitStatus, 10);
}

TEST(Call, TensOfThousandsOfWords) {
  Args words;
  Parcel values;
  for (int i = 0; i < 20000; ++i) {
    words.push_back("i32");
    words.push_back(std::to_string(i - 10000));
    values.writeInt32(i - 10000);
    words.push_back("null");
    values.writeStrongBinder(nullptr);
  }
  const ProcessResult run = runPelquin(SERVICES, callAlpha("7", words));
  EXPECT_EQ(run.out, resultLine(echoReply(7, IALPHA, values)));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(Call, ParcelOverTheLimitFailsCleanly) {
  // The kernel caps one argument at 128 KiB, so the megabyte is reached with
  // several large operands: six of 120,000 ASCII bytes are 1.44 MB as UTF-16.
  Args words;
  for (int i = 0; i < 6; ++i) {
    words.push_back("s16");
    words.push_back(std::string(120000, 'x'));
  }
  const ProcessResult run = runPelquin(SERVICES, callAlpha("3", words));
  EXPECT_EQ(run.err, "pelquin: Transaction failed: PARCEL_TOO_LARGE (-5)\n");
  EXPECT_EQ(run.out, resultLine(Parcel()));
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(Call, ServiceKilledDuringTheCall) {
  // The service's process ends while it holds the call, after answering the
  // interface query.
  const ProcessResult run =
      runPelquinVia(DYING_SERVICE_HOST_PATH, {"--empty"}, {"call", "dying", "1", "i32", "5"});
  EXPECT_EQ(run.err, "pelquin: Transaction failed: PEER_GONE (-3)\n");
  EXPECT_EQ(run.out, resultLine(Parcel()));
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
