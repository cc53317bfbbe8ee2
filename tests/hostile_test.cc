// Services that misbehave on purpose, end to end: the built pelquin run under
// `pelquin-sandbox --empty` against hostile-host, with exact standard output,
// standard error and exit status. Under the sanitizer build a crash or a leak
// in pelquin shows as text on its standard error, so the exact checks catch
// those too.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "platform/parcel.h"
#include "platform/string16.h"
#include "tests/support/child_process.h"
#include "tests/support/pelquin_run.h"
#include "tests/support/proc_info.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::Parcel;
using platform::String16;

constexpr const char* HOSTILE_INTERFACE = "pelquin.test.IHostile";

ProcessResult runAgainst(const std::string& services, const std::vector<std::string>& args,
                         bool mergeOutput = false) {
  std::vector<std::string> argv{PELQUIN_SANDBOX_PATH, "--empty", "--",
                                HOSTILE_HOST_PATH,    services,  PELQUIN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::runProcess(argv, mergeOutput);
}

// The interface names that hostile-host gives weird-name and long-name.
String16 weirdName() {
  const char16_t units[] = {u'I', 0xD800, u'x', 0, u'y', 0xDC00};
  return String16(std::u16string_view(units, std::size(units)));
}

String16 longName() {
  std::u16string units;
  for (size_t i = 0; i < 100000; ++i) units.push_back(static_cast<char16_t>(u'a' + i % 10));
  return String16(units);
}

std::string narrowLongName() {
  std::string text;
  for (size_t i = 0; i < 100000; ++i) text.push_back(static_cast<char>('a' + i % 10));
  return text;
}

// What echoing services send back for `call NAME 3 i32 5`.
Parcel tokenAndFive(const String16& interfaceName) {
  Parcel data;
  data.writeInterfaceToken(interfaceName);
  data.writeInt32(5);
  return data;
}

// A string length word followed by the units "abcd", as hostile-host lies.
Parcel lyingString(int32_t length) {
  Parcel reply;
  reply.writeInt32(length);
  reply.writeInt32(0x00620061);
  reply.writeInt32(0x00640063);
  return reply;
}

const char* const BAD_QUERY_SERVICES[] = {
    "query-cut",        "query-huge-length",     "query-negative-length", "query-odd-size",
    "query-over-limit", "query-overlong-length", "query-status",
};

TEST(HostileServices, ListShowsEmptyBracketsForEveryBadInterfaceReply) {
  std::string services = "weird-name,echo,long-name";
  for (const char* name : BAD_QUERY_SERVICES) services += std::string(",") + name;
  const ProcessResult run = runAgainst(services, {"list"});
  // Lone surrogates repeat the byte before them; a 0 unit adds nothing.
  EXPECT_EQ(run.out,
            "Found 10 services:\n"
            "0\techo: [pelquin.test.IHostile]\n"
            "1\tlong-name: [" +
                narrowLongName() +
                "]\n"
                "2\tquery-cut: []\n"
                "3\tquery-huge-length: []\n"
                "4\tquery-negative-length: []\n"
                "5\tquery-odd-size: []\n"
                "6\tquery-over-limit: []\n"
                "7\tquery-overlong-length: []\n"
                "8\tquery-status: []\n"
                "9\tweird-name: [IIxyy]\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(HostileServices, ListShowsControlCharactersOfAnInterfaceNameAsQuestionMarks) {
  const ProcessResult run = runAgainst("control-name,echo", {"list"});
  EXPECT_EQ(run.out,
            "Found 2 services:\n"
            "0\tcontrol-name: [?]0;owned?red?1?fake: [x]?]\n"
            "1\techo: [pelquin.test.IHostile]\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(HostileServices, CallOfAServiceWithABadInterfaceReplyDoesNotExist) {
  for (const char* name : BAD_QUERY_SERVICES) {
    const ProcessResult run =
        runAgainst(std::string(name) + ",echo", {"call", name, "3", "i32", "5"});
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, std::string("pelquin: Service ") + name + " does not exist\n") << name;
    EXPECT_EQ(run.exitStatus, 10) << name;
  }
}

TEST(HostileServices, CallPrintsTheReplyAsItCameOrSaysWhyThereIsNone) {
  Parcel status;
  status.writeString16(String16(HOSTILE_INTERFACE));
  struct Case {
    const char* service;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      // Lying lengths are only bytes to Parcel::print.
      {"call-negative-length", "", resultLine(lyingString(-2))},
      {"call-huge-length", "", resultLine(lyingString(0x7fffffff))},
      {"call-overlong-length", "", resultLine(lyingString(5))},
      // A service's own status comes with the data it sent.
      {"call-status", "pelquin: Transaction failed: SERVICE_STATUS (7)\n", resultLine(status)},
      {"call-odd-size", "pelquin: Transaction failed: BAD_PARCEL (-4)\n", resultLine(Parcel())},
      {"call-over-limit", "pelquin: Transaction failed: PARCEL_TOO_LARGE (-5)\n",
       resultLine(Parcel())},
      {"call-cut", "pelquin: Transaction failed: PEER_GONE (-3)\n", resultLine(Parcel())},
      // The token carries the interface names unit for unit.
      {"weird-name", "", resultLine(tokenAndFive(weirdName()))},
      {"long-name", "", resultLine(tokenAndFive(longName()))},
  };
  for (const Case& c : cases) {
    const ProcessResult run = runAgainst(c.service, {"call", c.service, "3", "i32", "5"});
    EXPECT_EQ(run.out, c.out) << c.service;
    EXPECT_EQ(run.err, c.err) << c.service;
    EXPECT_EQ(run.exitStatus, 0) << c.service;
  }
}

TEST(HostileServices, ListEndsCleanlyWhenTheServiceManagerIsKilled) {
  // kill-registry kills the service manager before it answers its interface
  // query, so the lookup of the next name fails, which is said once, and
  // its service shows as empty brackets.
  const ProcessResult run = runAgainst("weird-name,kill-registry,echo", {"list"}, true);
  EXPECT_EQ(run.out,
            "Found 3 services:\n"
            "0\techo: [pelquin.test.IHostile]\n"
            "1\tkill-registry: [pelquin.test.IHostile]\n"
            "pelquin: Cannot reach the service manager: PEER_GONE (-3)\n"
            "2\tweird-name: []\n");
  EXPECT_EQ(run.exitStatus, 0);
}

// A service that takes the interface query and never answers is shown as
// one that does not name its interface, once the query's deadline passed.
TEST(HostileServices, AServiceThatNeverAnswersTheQueryIsAsGoodAsAbsent) {
  const ProcessResult listed = runAgainst("query-silent,echo", {"list"});
  EXPECT_EQ(listed.out,
            "Found 2 services:\n"
            "0\techo: [pelquin.test.IHostile]\n"
            "1\tquery-silent: []\n");
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.exitStatus, 0);
  const ProcessResult called = runAgainst("query-silent", {"call", "query-silent", "1"});
  EXPECT_EQ(called.out, "");
  EXPECT_EQ(called.err, "pelquin: Service query-silent does not exist\n");
  EXPECT_EQ(called.exitStatus, 10);
}

// pelquin waiting for a service that never replies, under a sandbox whose
// temporary folder is one of the test's own, so that what stays behind shows.
class SilentService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.valid()); }
  void TearDown() override { EXPECT_TRUE(folder_.remove()); }

  struct Outcome {
    std::string out;
    std::string err;
    int exitStatus = -1;
    // pelquin, the service manager and the service host; each must be gone.
    size_t processes = 0;
    bool allGone = false;
    bool folderEmpty = false;
  };

  // Runs pelquin ARGS against `services` and sends SIGINT to pelquin once it
  // waits: when `readyOutput` has reached its standard output, or with
  // `readyOutput` empty, when hostile-host says it withholds a reply.
  Outcome interruptWhenWaiting(const std::string& services, const std::vector<std::string>& args,
                               const std::string& readyOutput) {
    Outcome outcome;
    testkit::Launch launch;
    launch.environment =
        testkit::withVariable(testkit::currentEnvironment(), "TMPDIR", folder_.path());
    if (readyOutput.empty()) {
      launch.environment.push_back("HOSTILE_HOST_NOTIFY_FD=3");
      launch.readyFd = 3;
    }
    launch.argv = {PELQUIN_SANDBOX_PATH, "--empty", "--",
                   HOSTILE_HOST_PATH,    services,  PELQUIN_PATH};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    testkit::Child sandbox = testkit::spawn(launch);
    if (!sandbox.started()) {
      ADD_FAILURE() << sandbox.error();
      return outcome;
    }

    // Bounds a wait that would otherwise hang the test when pelquin never
    // gets to wait; it is not how readiness is learnt.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    bool outOpen = true;
    bool errOpen = true;
    while (!waiting && outOpen && std::chrono::steady_clock::now() < limit) {
      pollfd watched[3] = {{sandbox.output(), POLLIN, 0},
                           {errOpen ? sandbox.errors() : -1, POLLIN, 0},
                           {sandbox.readiness(), POLLIN, 0}};
      if (::poll(watched, 3, 1000) <= 0) continue;
      if (watched[0].revents != 0) outOpen = testkit::readSome(sandbox.output(), &outcome.out);
      if (watched[1].revents != 0) errOpen = testkit::readSome(sandbox.errors(), &outcome.err);
      if (readyOutput.empty()) {
        std::string byte;
        waiting = watched[2].revents != 0 && testkit::readSome(sandbox.readiness(), &byte);
      } else {
        waiting = outcome.out.size() >= readyOutput.size();
      }
    }
    EXPECT_TRUE(waiting) << "pelquin did not wait; it wrote: " << outcome.out << outcome.err;

    const std::set<pid_t> processes = testkit::descendantsOf(sandbox.pid());
    outcome.processes = processes.size();
    std::vector<platform::UniqueFd> watchers;
    pid_t pelquin = -1;
    for (pid_t pid : processes) {
      watchers.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (testkit::commandOf(pid) == "pelquin") pelquin = pid;
    }
    EXPECT_NE(pelquin, -1);
    if (pelquin > 0) ::kill(pelquin, SIGINT);

    // Whatever is left of the two streams, up to end of file on both.
    const ProcessResult rest = sandbox.finish();
    outcome.out += rest.out;
    outcome.err += rest.err;
    outcome.exitStatus = rest.exitStatus;

    // Every process that was there ends; a bounded wait, since orphans are
    // reaped in their own time.
    outcome.allGone = true;
    for (const platform::UniqueFd& watcher : watchers) {
      pollfd gone{watcher.get(), POLLIN, 0};
      if (!watcher.valid() || ::poll(&gone, 1, 10000) != 1) outcome.allGone = false;
    }
    outcome.folderEmpty = std::filesystem::is_empty(folder_.path());
    return outcome;
  }

  testkit::TempFolder folder_{"hostile-test"};
};

TEST_F(SilentService, ListShowsWhereItStandsAndSigintEndsIt) {
  const std::string shown =
      "Found 2 services:\n"
      "0\techo: [pelquin.test.IHostile]\n"
      "1\tquery-silent: [";
  const Outcome outcome = interruptWhenWaiting("query-silent,echo", {"list"}, shown);
  EXPECT_EQ(outcome.out, shown);
  EXPECT_EQ(outcome.err, "");
  // The sandbox reports pelquin's end by SIGINT as a shell would.
  EXPECT_EQ(outcome.exitStatus, 128 + SIGINT);
  EXPECT_EQ(outcome.processes, 3u);
  EXPECT_TRUE(outcome.allGone);
  EXPECT_TRUE(outcome.folderEmpty);
}

TEST_F(SilentService, CallWaitsForTheReplyAndSigintEndsIt) {
  const Outcome outcome = interruptWhenWaiting("call-silent", {"call", "call-silent", "3"}, "");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitStatus, 128 + SIGINT);
  EXPECT_EQ(outcome.processes, 3u);
  EXPECT_TRUE(outcome.allGone);
  EXPECT_TRUE(outcome.folderEmpty);
}

}  // namespace
