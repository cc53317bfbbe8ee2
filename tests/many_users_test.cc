// Many users at once, each holding as many idle connections as its share
// allows, until together they fill what the service manager, or a host,
// keeps for users other than root (and the host's own): one more user is
// still served. The users are other uids, so it runs as root; it holds
// thousands of connections, so it runs alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/hosting.h"
#include "tests/support/child_process.h"
#include "tests/support/host_child.h"
#include "tests/support/registry_daemon.h"
#include "tests/support/watchdog.h"

namespace {

using testkit::Identity;

Identity user(uid_t uid) { return Identity{uid, uid, {}}; }

class ManyUsers : public testkit::RegistryDaemonTest {
 protected:
  // Other users reach the socket through the test's folder.
  ManyUsers() : RegistryDaemonTest("many-users", testkit::TempFolder::Reach::SEARCH) {}
};

TEST_F(ManyUsers, WhenSixteenUsersFillTheServiceManagerASeventeenthIsServed) {
  TESTKIT_SKIP_UNLESS_ROOT();
  constexpr uid_t FIRST_UID = 41001;
  // A copy that other users can run, wherever the build tree is.
  const std::string peer = folder_ + "/registry-peer";
  std::filesystem::copy_file(REGISTRY_PEER_PATH, peer);
  ASSERT_EQ(::chmod(peer.c_str(), 0755), 0);
  testkit::DaemonLaunch daemon;
  daemon.endpoint = folder_ + "/registry.sock";
  daemon.log = log_;
  ASSERT_TRUE(testkit::startDaemon(daemon, &pid_)) << readLog();
  testkit::Waiting waiting("16 users' connections to the service manager, then a 17th's");

  // One after the other, so that each takes all its share while it can; the
  // 17th then lists the names and has its one more connection answered.
  std::vector<testkit::Child> users;
  for (uid_t uid = FIRST_UID; uid <= FIRST_UID + 16; ++uid) {
    testkit::Launch launch;
    launch.argv = {peer, daemon.endpoint, "connections", "256"};
    if (uid == FIRST_UID + 16) launch.argv = {peer, daemon.endpoint, "list", "connections", "1"};
    launch.user = user(uid);
    launch.pipeInput = true;
    users.push_back(testkit::spawn(launch));
    if (uid == FIRST_UID + 16) {
      EXPECT_EQ(users.back().readLine(), "0 0");
      EXPECT_EQ(users.back().readLine(), "1");
    } else {
      users.back().readLine();  // how many of its connections were answered
    }
    ASSERT_EQ(users.back().readLine(), "done") << "uid " << uid;
  }
  // Room was made by closing one of the 16 users' idle connections.
  EXPECT_TRUE(testkit::waitForLogText(
      log_, "to admit one of uid 41017, which holds less than its fair share of 237 connections"))
      << readLog();
}

TEST_F(ManyUsers, WhenThirtyOneUsersFillAHostAThirtySecondCalls) {
  TESTKIT_SKIP_UNLESS_ROOT();
  constexpr uid_t FIRST_UID = 42001;
  // The host, forked from here, holds its default total of 4096 only with
  // the descriptors for them.
  ASSERT_EQ(platform::raiseDescriptorLimit(), platform::STATUS_OK);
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
