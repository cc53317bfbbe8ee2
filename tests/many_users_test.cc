// Many users at once, each holding as many idle connections as its share
// allows, until together they fill what the service manager, or a host,
// keeps for users other than root (and the host's own): one more user is
// still served. The users are other uids, so it runs as root; it holds
// thousands of connections, so it runs alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry_admin.h"
#include "sandbox/demo_services.h"
#include "tests/support/child_process.h"
#include "tests/support/host_child.h"
#include "tests/support/pelquin_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watchdog.h"

namespace {

using testkit::Identity;

Identity user(uid_t uid) { return Identity{uid, uid, {}}; }

TEST(ManyUsers, WhenSixteenUsersFillTheServiceManagerASeventeenthListsAndCalls) {
  TESTKIT_SKIP_UNLESS_ROOT();
  constexpr uid_t FIRST_UID = 41001;
  testkit::TempFolder reachable("many-users", testkit::TempFolder::Reach::SEARCH);
  ASSERT_TRUE(reachable.valid());
  const std::string pelquin = reachable.copyIn(PELQUIN_PATH, "pelquin");
  const std::string peer = reachable.copyIn(REGISTRY_PEER_PATH, "registry-peer");
  ASSERT_NE(pelquin, "");
  ASSERT_NE(peer, "");
  testkit::Waiting waiting(
      "16 users' connections to the service manager, then a 17th's list and call");

  testkit::Child sandbox = startWaitingSandbox(reachable.path());
  ASSERT_TRUE(sandbox.started()) << sandbox.error();
  const std::string endpoint = sandbox.readLine();
  ASSERT_EQ(::chmod(std::filesystem::path(endpoint).parent_path().c_str(), 0711), 0);

  // One after the other, so that each takes all its share while it can.
  std::vector<testkit::Child> users;
  for (uid_t uid = FIRST_UID; uid < FIRST_UID + 16; ++uid) {
    testkit::Launch launch;
    launch.argv = {peer, endpoint, "connections", "256"};
    launch.user = user(uid);
    launch.pipeInput = true;
    users.push_back(testkit::spawn(launch));
    users.back().readLine();  // how many of its connections were answered
    ASSERT_EQ(users.back().readLine(), "done") << "uid " << uid;
  }
  // All that users other than root may have, and root's own.
  platform::RegistryUse use;
  ASSERT_EQ(platform::showRegistryUse(endpoint.c_str(), &use), platform::STATUS_OK);
  EXPECT_GE(use.openConnections, 4096 - 64);

  auto runAsSeventeenth = [&](std::vector<std::string> args) {
    testkit::Launch launch;
    launch.argv = {pelquin};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.environment =
        testkit::withVariable(testkit::currentEnvironment(), "PELQUIN_REGISTRY", endpoint);
    launch.user = user(FIRST_UID + 16);
    launch.workingDirectory = "/";
    return testkit::runProcess(launch);
  };
  ProcessResult listed = runAsSeventeenth({"list"});
  EXPECT_EQ(listed.out,
            "Found 4 services:\n"
            "0\tclock: [pelquin.demo.IClock]\n"
            "1\tcounter: [pelquin.demo.ICounter]\n"
            "2\techo: [pelquin.demo.IEcho]\n"
            "3\tsettings: [pelquin.demo.ISettings]\n");
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.exitStatus, 0);
  platform::Parcel five;
  five.writeInt32(5);
  ProcessResult called = runAsSeventeenth({"call", "echo", "1", "i32", "5"});
  EXPECT_EQ(called.out, resultLine(echoReply(1, "pelquin.demo.IEcho", five)));
  EXPECT_EQ(called.err, "");
  EXPECT_EQ(called.exitStatus, 0);
}

TEST(ManyUsers, WhenThirtyOneUsersFillAHostAThirtySecondCalls) {
  TESTKIT_SKIP_UNLESS_ROOT();
  constexpr uid_t FIRST_UID = 42001;
  // The host, forked from here, holds its default total of 4096 only with
  // the descriptors for them.
  rlimit files;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 4096u + 64) << "the host cannot hold its default total";
  hosttest::HostChild host{platform::HostLimits()};
  testkit::Waiting waiting("31 users' connections to a host, then a 32nd's call");

  const platform::WireReference& probe = host.probe();
  std::vector<testkit::Child> users;
  for (uid_t uid = FIRST_UID; uid < FIRST_UID + 31; ++uid) {
    users.push_back(hosttest::spawnPeer(
        user(uid), {"idle", std::to_string(probe.hostId), std::to_string(probe.ownerUid),
                    std::to_string(probe.objectId), "128"}));
    ASSERT_EQ(users.back().readLine(), "ready 128") << "uid " << uid;
  }
  std::vector<std::string> echo = hosttest::HostChild::callArgs(probe, hosttest::ECHO);
  echo.push_back("i32:5");
  EXPECT_EQ(hosttest::callAs(user(FIRST_UID + 31), echo), "status 0 5");
  // Room was made by closing one of the users' idle connections.
  EXPECT_TRUE(host.awaitLogged("under its fair share of 124 connections"));
}

}  // namespace
