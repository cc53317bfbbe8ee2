// pelquin-sandbox with the user's own service: --run and --wait-for, a
// service that ends before its name is there, the demo services kept with
// --service, where --log - sends the helpers' output, and that nothing
// COMMAND or the --run commands started outlives the sandbox.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pelquin_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watchdog.h"

namespace {

using testkit::ProcessResult;
using testkit::runProcess;

std::vector<std::string> sandboxArgv(std::vector<std::string> options,
                                     const std::vector<std::string>& command) {
  options.insert(options.begin(), PELQUIN_SANDBOX_PATH);
  options.push_back("--");
  options.insert(options.end(), command.begin(), command.end());
  return options;
}

ProcessResult sandbox(const std::vector<std::string>& options,
                      const std::vector<std::string>& command) {
  return runProcess(sandboxArgv(options, command));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(SandboxLifecycle, NothingThatCommandStartedOutlivesTheSandbox) {
  // COMMAND leaves a process behind in the background, which its shell
  // would leave to init; the sandbox ends it.
  const ProcessResult run = sandbox({"--empty"}, {"sh", "-c", "sleep 1000 & echo $!"});
  EXPECT_EQ(run.exitStatus, 0);
  const pid_t left = static_cast<pid_t>(std::atoi(run.out.c_str()));
  ASSERT_GT(left, 0) << run.out;
  EXPECT_FALSE(alive(left));
}

TEST(SandboxLifecycle, RunStartsTheUsersServiceAndWaitForHoldsCommandUntilItIsThere) {
  // The --run shell prints its pid, then becomes dying-service-host, which
  // registers "dying" and then becomes sleep: one process, shown before the
  // name can be there. It is ended with COMMAND.
  const std::string service =
      std::string("echo $$ >&2; exec ") + DYING_SERVICE_HOST_PATH + " /bin/sleep 1000";
  const ProcessResult run =
      sandbox({"--empty", "--log", "-", "--run", service, "--wait-for", "dying"},
              {PELQUIN_PATH, "check", "dying"});
  EXPECT_EQ(run.out, "Service dying: found\n");
  EXPECT_EQ(run.exitStatus, 0);
  // --log - put the helpers' lines, and the service's, on standard error.
  EXPECT_NE(run.err.find("pelquin-registryd: registered \"dying\""), std::string::npos) << run.err;
  // The one line of digits among them is the service's pid.
  pid_t servicePid = 0;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      servicePid = static_cast<pid_t>(std::stoi(line));
    }
  }
  ASSERT_GT(servicePid, 0) << run.err;
  EXPECT_FALSE(alive(servicePid));
}

TEST(SandboxLifecycle, WaitForGivesUpWithStatus125) {
  const ProcessResult run = sandbox({"--empty", "--wait-for", "never"}, {"true"});
  EXPECT_EQ(run.exitStatus, 125);
  EXPECT_EQ(run.err, "pelquin-sandbox: 'never' was not registered within 10 seconds\n");
  EXPECT_EQ(run.out, "");
}

// A service that ends before the name that COMMAND waits for is there is
// reported at once: how it ended and its last lines of standard error. A
// sandbox that waits out the 10 seconds instead is killed after 5 by the
// watchdog, which fails the test with its own message.
TEST(SandboxLifecycle, AServiceThatEndsBeforeItsNameIsThereIsReportedAtOnce) {
  testkit::TempFolder folder("sandbox-early-end");
  const std::string log = folder / "log";
  const std::string prefix = "pelquin-sandbox: ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      // Its standard error reaches the sandbox's, then the report quotes it.
      {{"--empty", "--run", "echo why >&2; exit 3", "--wait-for", "x"},
       "why\n" + prefix +
           "the --run command 'echo why >&2; exit 3' ended with status 3 before 'x' was "
           "registered; its last lines of standard error:\n  why\n"},
      {{"--empty", "--run", "kill -KILL $$", "--wait-for", "x"},
       prefix + "the --run command 'kill -KILL $$' ended by signal 9 (SIGKILL) before 'x' was "
                "registered\n"},
      // A command that exits with 0 is not an end; --log sends the line to
      // the file, and the report still quotes it.
      {{"--empty", "--log", log, "--run", "true", "--run", "sleep 0.3; echo why >&2; exit 4",
        "--wait-for", "x"},
       prefix +
           "the --run command 'sleep 0.3; echo why >&2; exit 4' ended with status 4 before 'x' "
           "was registered; its last lines of standard error:\n  why\n"},
      // The --run command starts once the host is up, and kills it.
      {{"--empty", "--service", "a", "--run", "kill -KILL $(pgrep -P $PPID -x sandbox-host)",
        "--wait-for", "never"},
       prefix + "the service host ended by signal 9 (SIGKILL) before 'never' was registered\n"},
  };
  for (const auto& [options, err] : cases) {
    SCOPED_TRACE(err);
    testkit::Launch launch;
    launch.argv = sandboxArgv(options, {"echo", "COMMAND ran"});
    testkit::Child child = testkit::spawn(launch);
    ASSERT_TRUE(child.started()) << child.error();
    ProcessResult run;
    {
      testkit::Waiting waiting("the sandbox after its service ended", std::chrono::seconds(5));
      run = child.finish();
    }
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.exitStatus, 125);
    EXPECT_EQ(run.out, "");
  }
  std::ifstream file(log);
  const std::string logged((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("\nwhy\n"), std::string::npos) << logged;
}

// A reader of the sandbox's standard error that has gone costs the --run
// command's lines and the report, not the sandbox: it still ends what it
// started and exits with its own status.
TEST(SandboxLifecycle, AGoneReaderOfStandardErrorDoesNotEndTheSandbox) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const platform::UniqueFd nobodyReads(ends[1]);
  testkit::Launch launch;
  launch.argv =
      sandboxArgv({"--empty", "--run", "echo why >&2; exit 3", "--wait-for", "x"}, {"true"});
  launch.descriptors = {{STDERR_FILENO, nobodyReads.get()}};
  testkit::Child child = testkit::spawn(launch);
  ASSERT_TRUE(child.started()) << child.error();
  testkit::Waiting waiting("the sandbox with nobody reading its errors", std::chrono::seconds(5));
  EXPECT_EQ(child.finish().exitStatus, 125);
}

TEST(SandboxLifecycle, DemoKeepsTheDemoServicesBesideTheListedOnes) {
  const ProcessResult run =
      runPelquin({"--demo", "--service", "extra=pelquin.test.IExtra"}, {"list"});
  EXPECT_EQ(run.out,
            "Found 5 services:\n"
            "0\tclock: [pelquin.demo.IClock]\n"
            "1\tcounter: [pelquin.demo.ICounter]\n"
            "2\techo: [pelquin.demo.IEcho]\n"
            "3\textra: [pelquin.test.IExtra]\n"
            "4\tsettings: [pelquin.demo.ISettings]\n");
  EXPECT_EQ(run.exitStatus, 0);
  const ProcessResult version = runProcess({PELQUIN_SANDBOX_PATH, "--version"});
  EXPECT_EQ(version.out, "pelquin-sandbox 0.2.0\n");
  EXPECT_EQ(version.exitStatus, 0);
}

}  // namespace
