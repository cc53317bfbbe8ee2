// pelquin-sandbox with the user's own service: --run and --wait-for, the demo
// services kept with --service, where --log - sends the helpers' output, and
// that nothing COMMAND or the --run commands started outlives the sandbox.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pelquin_run.h"

namespace {

using testkit::ProcessResult;
using testkit::runProcess;

ProcessResult sandbox(std::vector<std::string> options, const std::vector<std::string>& command) {
  options.insert(options.begin(), PELQUIN_SANDBOX_PATH);
  options.push_back("--");
  options.insert(options.end(), command.begin(), command.end());
  return runProcess(options);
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
  EXPECT_EQ(version.out, "pelquin-sandbox 0.1.0\n");
  EXPECT_EQ(version.exitStatus, 0);
}

}  // namespace
