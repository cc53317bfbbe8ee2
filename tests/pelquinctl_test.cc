// pelquinctl end to end: the built program run under pelquin-sandbox (or
// against daemons of the test's own), with exact standard output, standard
// error and exit status.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/parcel.h"
#include "platform/string16.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/pelquin_run.h"
#include "tests/support/raw_frame.h"
#include "tests/support/registry_client.h"
#include "tests/support/registry_daemon.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watchdog.h"

namespace {

using testkit::ProcessResult;
using testkit::runProcess;

ProcessResult runPelquinctl(const std::vector<std::string>& sandboxOptions,
                            const std::vector<std::string>& args) {
  std::vector<std::string> argv{PELQUIN_SANDBOX_PATH};
  argv.insert(argv.end(), sandboxOptions.begin(), sandboxOptions.end());
  argv.push_back("--");
  argv.push_back(PELQUINCTL_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

// Names a shell or a line-oriented reader could trip on, one of each kind,
// given to the sandbox as UTF-8.
const std::vector<std::string> AWKWARD_SERVICES{
    "--empty", "--service", "x: [y", "--service", "it's", "--service", "a b", "--service", "x$y",
    "--service", "a*b", "--service", "back\\slash", "--service", "caf\xc3\xa9", "--service",
    "c1\xc2\x85", "--service", "\"q\"", "--service", "\xf0\x9f\x98\x80",
    // U+202E and U+2028
    "--service", "r\xe2\x80\xae\xe2\x80\xa8"};

// In the registry's order (by UTF-16 code units), as pelquinctl escapes them.
const std::vector<std::string> AWKWARD_NAMES{
    "\"q\"",           "a b", "a*b",   "back\\\\slash",   "c1\\u0085", "caf\xc3\xa9", "it's",
    "r\\u202E\\u2028", "x$y", "x: [y", "\xf0\x9f\x98\x80"};

std::string joined(const std::vector<std::string>& names, char separator) {
  std::string text;
  for (const std::string& name : names) text += name + separator;
  return text;
}

TEST(PelquinctlNames, ListsEveryNameExactlyOnePerLine) {
  const ProcessResult run = runPelquinctl(AWKWARD_SERVICES, {"names"});
  EXPECT_EQ(run.out, joined(AWKWARD_NAMES, '\n'));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(PelquinctlNames, SeparatesWithNulBytesWithTheSameEscaping) {
  for (const char* option : {"-0", "--null"}) {
    const ProcessResult run = runPelquinctl(AWKWARD_SERVICES, {"names", option});
    EXPECT_EQ(run.out, joined(AWKWARD_NAMES, '\0')) << option;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
  }
}

TEST(PelquinctlNames, EscapesLoneSurrogates) {
  const ProcessResult run = runProcess(
      {PELQUIN_SANDBOX_PATH, "--empty", "--", SURROGATE_NAME_HOST_PATH, PELQUINCTL_PATH, "names"});
  // In code unit order: "\\", "a", "b", then U+D800.
  EXPECT_EQ(run.out,
            "\\\\\xf0\x9f\x98\x80\n"
            "a\\uDC00z\n"
            "b\\uDFFF\\uDBFFy\n"
            "\\uD800\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(PelquinctlNames, PrintsNothingForAnEmptyRegistryAndTheDemoNamesOtherwise) {
  ProcessResult run = runPelquinctl({"--empty"}, {"names", "-0"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
  run = runPelquinctl({}, {"names"});
  EXPECT_EQ(run.out, "clock\ncounter\necho\nsettings\n");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(PelquinctlNames, ReportsAMissingServiceManager) {
  for (const char* option : {"", "-0"}) {
    std::vector<std::string> args{"names"};
    if (option[0] != '\0') args.push_back(option);
    const ProcessResult run = runPelquinctl({"--no-service-manager"}, args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pelquinctl: no service manager could be reached\n");
    EXPECT_EQ(run.exitStatus, 20);
  }
}

TEST(PelquinctlNames, ReportsOutputThatCannotBeWritten) {
  const ProcessResult run = runProcess(
      {PELQUIN_SANDBOX_PATH, "--", "/bin/sh", "-c", "\"$0\" names >/dev/full", PELQUINCTL_PATH});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "pelquinctl: cannot write the names: No space left on device\n");
  EXPECT_EQ(run.exitStatus, 1);
}

// A "service manager" that closes each connection unanswered.
TEST(PelquinctlNames, ReportsAFailedListing) {
  const testkit::FakeRegistry closing(/*silent=*/false);
  testkit::Launch launch;
  launch.argv = {PELQUINCTL_PATH, "names"};
  launch.environment =
      testkit::withVariable(launch.environment, "PELQUIN_REGISTRY", closing.endpoint());
  const ProcessResult run = runProcess(launch);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "pelquinctl: cannot list the names: PEER_GONE (-3)\n");
  EXPECT_EQ(run.exitStatus, 21);
}

// The administrators' view of the sandbox's own service manager, which runs
// as this user and so answers it.
TEST(PelquinctlRegistry, ShowsWhoHoldsEachNameAndEachUsersUse) {
  ProcessResult run = runPelquinctl({}, {"registry"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
  const std::string uid = std::to_string(::getuid());
  const std::string holder = "\t[0-9]+\t" + uid + "\n";
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("policy: built in: anyone who reaches the socket may register\n"
                          "service manager: pid [0-9]+\n"
                          "connections: [0-9]+ of 4096, names: 4 of 65536 \\(64 of each kept for "
                          "root\\)\n"
                          "each other user: 256 connections, 1024 names, 4194304 bytes unread\n"
                          "\nNAME\tPID\tUID\n"
                          "clock" +
                          holder + "counter" + holder + "echo" + holder + "settings" + holder +
                          "\nUID\tCONNECTIONS\tNAMES\tUNREAD BYTES\n" + uid +
                          "\t[0-9]+\t4\t0\n"
                          "\nSECONDS AGO\tUID\tPID\tREFUSED\n")))
      << run.out;

  run = runPelquinctl({"--no-service-manager"}, {"registry"});
  EXPECT_EQ(run.err, "pelquinctl: no service manager could be reached\n");
  EXPECT_EQ(run.exitStatus, 20);
  run = runPelquinctl({"--empty"}, {"registry", "-v"});
  EXPECT_EQ(run.err, "pelquinctl: unknown option '-v' for registry\n");
  EXPECT_EQ(run.exitStatus, 10);
}

// reload signals the service manager that answers at PELQUIN_REGISTRY, and
// no other.
class PelquinctlReload : public testkit::RegistryDaemonTest {
 protected:
  PelquinctlReload() : RegistryDaemonTest("pelquinctl-reload") {}
};

TEST_F(PelquinctlReload, SignalsOnlyTheServiceManagerAtTheEndpoint) {
  testkit::DaemonLaunch target, other;
  target.endpoint = folder_ + "/target.sock";
  target.log = folder_ + "/target.log";
  other.endpoint = folder_ + "/other.sock";
  other.log = log_;
  pid_t targetPid = -1;
  ASSERT_TRUE(testkit::startDaemon(target, &targetPid));
  ASSERT_TRUE(testkit::startDaemon(other, &pid_)) << readLog();
  testkit::Launch reload;
  reload.argv = {PELQUINCTL_PATH, "reload"};
  reload.environment =
      testkit::withVariable(testkit::currentEnvironment(), "PELQUIN_REGISTRY", target.endpoint);
  const ProcessResult run = runProcess(reload);
  EXPECT_EQ(run.out, "sent SIGHUP to the service manager (pid " + std::to_string(targetPid) +
                         "); its log says whether it took the policy\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(testkit::waitForLogText(target.log, "SIGHUP: no policy file to read again"))
      << "the daemon at the endpoint logged no reload";
  // Two round trips: a SIGHUP that reached the other daemon before the first
  // would have been logged by the end of the second.
  testkit::RegistryClient client(other.endpoint);
  EXPECT_EQ(client.lookup(platform::String16("x")), 0);
  EXPECT_EQ(client.lookup(platform::String16("x")), 0);
  EXPECT_EQ(readLog().find("SIGHUP"), std::string::npos) << readLog();
  EXPECT_EQ(testkit::reap(targetPid, SIGTERM), 0);
}

// The pid that an answer claims is never signalled: a process in another pid
// namespace, or a liar, would name another process here. What answers at the
// endpoint (this test's own thread) gets SIGHUP; from a pid namespace that
// does not see it, nothing does.
TEST(PelquinctlReloadLiar, SignalsWhatAnswersNotThePidItClaims) {
  testkit::Launch bystanderLaunch;
  bystanderLaunch.argv = {"/bin/cat"};
  bystanderLaunch.pipeInput = true;
  testkit::Child bystander = testkit::spawn(bystanderLaunch);
  ASSERT_TRUE(bystander.started()) << bystander.error();
  platform::Parcel use;
  for (int i = 0; i < 6; ++i) use.writeInt32(1);
  use.writeString16(platform::String16("a liar"));
  for (int i = 0; i < 4; ++i) use.writeInt32(0);  // use, no users, no refusals
  use.writeInt32(bystander.pid());                // the pid that it claims
  const std::vector<uint8_t> answer = testkit::frameBytes({platform::FRAME_REPLY, 0}, use);
  // Each request without data, as the view's is, gets that answer.
  const testkit::FakeRegistry liar([&answer](size_t, platform::UniqueFd connection, int stop) {
    for (;;) {
      pollfd ready[] = {{connection.get(), POLLIN, 0}, {stop, POLLIN, 0}};
      uint8_t request[platform::FRAME_HEADER_BYTES];
      if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0 ||
          ::recv(connection.get(), request, sizeof(request), MSG_WAITALL) != sizeof(request) ||
          platform::sendAll(connection.get(), answer.data(), answer.size()) !=
              platform::STATUS_OK) {
        return;
      }
    }
  });
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  // In a session of its own: a pid of 0 let through would signal the
  // process group, the test runner's included.
  const struct {
    bool otherNamespace;
    std::vector<std::string> argv;
    std::string out, err;
    int exitStatus;
  } cases[] = {
      {false,
       {"/usr/bin/setsid", "--wait", PELQUINCTL_PATH, "reload"},
       "sent SIGHUP to the service manager (pid " + std::to_string(::getpid()) +
           "); its log says whether it took the policy\n",
       "",
       0},
      {true,
       {"/usr/bin/setsid", "--wait", "/usr/bin/unshare", "--pid", "--fork", PELQUINCTL_PATH,
        "reload"},
       "",
       "pelquinctl: the service manager runs in another pid namespace; reload it from inside "
       "that namespace\n",
       22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.otherNamespace ? "from another pid namespace" : "from this one");
    if (c.otherNamespace && !testkit::runningAsRoot()) {
      std::puts("skipped from another pid namespace: only root may make one");
      continue;
    }
    testkit::Launch reload;
    reload.argv = c.argv;
    reload.environment =
        testkit::withVariable(testkit::currentEnvironment(), "PELQUIN_REGISTRY", liar.endpoint());
    const ProcessResult run = runProcess(reload);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
  }
  bystander.closeInput();
  EXPECT_EQ(bystander.finish().exitStatus, 0) << "the claimed pid was signalled";
  ::sigaction(SIGHUP, &saved, nullptr);
}

// Only root and the service manager's own user may read its view or have it
// reload: anyone else is told who may, and nothing is signalled.
TEST(PelquinctlAdmin, AnotherUserIsRefusedTheViewAndTheReload) {
  TESTKIT_SKIP_UNLESS_ROOT();
  testkit::TempFolder reachable("pelquinctl-admin", testkit::TempFolder::Reach::SEARCH);
  ASSERT_TRUE(reachable.valid());
  const std::string pelquinctl = reachable.copyIn(PELQUINCTL_PATH, "pelquinctl");
  ASSERT_NE(pelquinctl, "");
  testkit::Child sandbox = startWaitingSandbox(reachable.path());
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  const testkit::Waiting waiting("the sandbox serving another user's pelquinctl");
  const std::string endpoint = sandbox.readLine();
  ASSERT_EQ(::chmod(std::filesystem::path(endpoint).parent_path().c_str(), 0711), 0);
  const std::string refused = ": PERMISSION_DENIED (-14); only root and the daemon's user may\n";
  const struct {
    const char* command;
    std::string err;
  } cases[] = {
      {"registry", "pelquinctl: cannot read the service manager's view" + refused},
      {"reload", "pelquinctl: cannot ask the service manager for its pid" + refused},
  };
  for (const auto& c : cases) {
    testkit::Launch launch;
    launch.argv = {pelquinctl, c.command};
    launch.environment =
        testkit::withVariable(testkit::currentEnvironment(), "PELQUIN_REGISTRY", endpoint);
    launch.user = testkit::nobody();
    launch.workingDirectory = "/";
    const ProcessResult run = runProcess(launch);
    EXPECT_EQ(run.out, "") << c.command;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitStatus, 21) << c.command;
  }
  sandbox.closeInput();
  EXPECT_EQ(sandbox.finish().exitStatus, 0);
}

TEST(Pelquinctl, ReportsUsageErrorsWithTheirOwnStatus) {
  const std::string usageLine = "usage: pelquinctl [--help] COMMAND [ARG...]\n";
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  const Case cases[] = {
      {{}, "pelquinctl: missing COMMAND\n" + usageLine},
      {{"nosuch"}, "pelquinctl: unknown command 'nosuch'\n" + usageLine},
      {{"--nosuch"}, "pelquinctl: unknown option '--nosuch'\n" + usageLine},
      {{"names", "-1"}, "pelquinctl: unknown option '-1' for names\n"},
      {{"names", "-0", "echo"}, "pelquinctl: unexpected argument 'echo' for names\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult run = runPelquinctl({}, c.args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.diagnostic);
    EXPECT_EQ(run.exitStatus, 10);
  }
  // --help needs no service manager.
  const ProcessResult run = runPelquinctl({"--no-service-manager"}, {"--help"});
  EXPECT_EQ(run.out.rfind(usageLine, 0), 0u) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
