// A second, unprivileged user, as the shared runner makes one: the child's
// credentials as the kernel reports them, and that user running the built
// pelquin against a sandbox that root started. These cases need root and
// skip without it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pelquin_run.h"
#include "tests/support/temp_folder.h"

namespace {

using testkit::Identity;
using testkit::Launch;
using testkit::TempFolder;

// What /proc/self/status says of the credentials of `who`: real, effective,
// saved and file-system ids, then the supplementary groups.
std::string credentialLines(const Identity& who) {
  std::string groups;
  // Appended in two steps: (literal + std::string) here makes g++ 12 at -O3
  // report a false -Wrestrict.
  for (gid_t group : who.groups) {
    if (!groups.empty()) groups += ' ';
    groups += std::to_string(group);
  }
  const std::string uid = std::to_string(who.uid), gid = std::to_string(who.gid);
  return "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n" + "Gid:\t" + gid + "\t" +
         gid + "\t" + gid + "\t" + gid + "\n" + "Groups:\t" + groups + " \n";
}

ProcessResult credentialsOf(const Identity& who) {
  Launch launch;
  launch.argv = {"/bin/grep", "-E", "^(Uid|Gid|Groups):", "/proc/self/status"};
  launch.user = who;
  return testkit::runProcess(launch);
}

TEST(OtherUser, ChildDropsEveryIdAndGroupOfRoot) {
  TESTKIT_SKIP_UNLESS_ROOT();
  const Identity nobody = testkit::nobody();
  ASSERT_NE(nobody.uid, 0u);
  ProcessResult run = credentialsOf(nobody);
  EXPECT_EQ(run.out, credentialLines(nobody));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);

  // Supplementary groups, when given, are exactly those.
  Identity withGroups = nobody;
  withGroups.groups = {100, nobody.gid};
  run = credentialsOf(withGroups);
  EXPECT_EQ(run.out, credentialLines(withGroups));
  EXPECT_EQ(run.exitStatus, 0);
}

// A long-running child as nobody: it says it is ready on a line of the
// readiness pipe, and is ended and reaped by the test.
TEST(OtherUser, ChildSaysItIsReadyOnALineAndIsReaped) {
  TESTKIT_SKIP_UNLESS_ROOT();
  const Identity nobody = testkit::nobody();
  Launch launch;
  launch.argv = {"/bin/sh", "-c", "echo \"ready $(id -u)\" >&3; exec cat"};
  launch.readyFd = 3;
  launch.pipeInput = true;
  launch.user = nobody;
  launch.workingDirectory = "/";
  testkit::Child child = testkit::spawn(launch);
  ASSERT_TRUE(child.started()) << child.error();
  std::string line;
  ASSERT_TRUE(child.awaitReady(&line));
  EXPECT_EQ(line, "ready " + std::to_string(nobody.uid));
  EXPECT_EQ(child.wait(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(child.pid(), -1);
}

TEST(OtherUser, FailedStartsSayWhichStepFailed) {
  Launch launch;
  launch.argv = {"/no/such/program"};
  ProcessResult run = testkit::runProcess(launch);
  EXPECT_EQ(run.exitStatus, -1);
  EXPECT_EQ(run.err, "execve: No such file or directory");

  if (testkit::runningAsRoot()) {
    // nobody may not go where only root may.
    TempFolder folder("other-user");
    ASSERT_TRUE(folder.valid());
    launch.argv = {"/bin/true"};
    launch.user = testkit::nobody();
    launch.workingDirectory = folder.path();
    run = testkit::runProcess(launch);
    EXPECT_EQ(run.exitStatus, -1);
    EXPECT_EQ(run.err, "chdir: Permission denied");
  }
}

// As root: a sandbox with the demo services, its command printing the
// endpoint and waiting for its input to close; then pelquin run as nobody
// against it.
TEST(OtherUser, NobodyListsTheServicesOfASandboxItCanReach) {
  TESTKIT_SKIP_UNLESS_ROOT();
  // The sandbox makes its folder inside TMPDIR, private to root; nobody
  // runs a copy of pelquin from a folder that every user can reach, in case
  // the build tree is not.
  TempFolder reachable("other-user", TempFolder::Reach::SEARCH);
  ASSERT_TRUE(reachable.valid());
  const std::string pelquin = reachable.copyIn(PELQUIN_PATH, "pelquin");
  ASSERT_NE(pelquin, "");
  testkit::Child sandbox = startWaitingSandbox(reachable.path());
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  const std::string endpoint = sandbox.readLine();
  ASSERT_EQ(endpoint.rfind(reachable.path() + "/", 0), 0u) << endpoint;

  Launch list;
  list.argv = {pelquin, "list"};
  list.environment =
      testkit::withVariable(testkit::currentEnvironment(), "PELQUIN_REGISTRY", endpoint);
  list.user = testkit::nobody();
  list.workingDirectory = "/";

  // While the sandbox's folder is root's alone, nobody cannot reach the
  // service manager: the proof that the run is not root's.
  ProcessResult run = testkit::runProcess(list);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "pelquin: Unable to get default service manager!\n");
  EXPECT_EQ(run.exitStatus, 20);

  const std::string folder = std::filesystem::path(endpoint).parent_path();
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  run = testkit::runProcess(list);
  EXPECT_EQ(run.out,
            "Found 4 services:\n"
            "0\tclock: [pelquin.demo.IClock]\n"
            "1\tcounter: [pelquin.demo.ICounter]\n"
            "2\techo: [pelquin.demo.IEcho]\n"
            "3\tsettings: [pelquin.demo.ISettings]\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);

  sandbox.closeInput();
  const ProcessResult ended = sandbox.finish();
  EXPECT_EQ(ended.err, "");
  EXPECT_EQ(ended.exitStatus, 0);
}

}  // namespace
