// Who may register what, and what one uid may take of the daemon: the real
// pelquin-registryd with a policy or without, and registry-peer processes as
// root (with and without a supplementary group), as nobody and as 4001.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/parcel_access.h"
#include "base/wire_format.h"
#include "platform/registry_admin.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_client.h"
#include "tests/support/registry_daemon.h"

namespace platform {
namespace {

using testkit::DaemonLaunch;
using testkit::Identity;
using testkit::RegistryClient;
using Lines = std::vector<std::string>;

const Identity ROOT{0, 0, {}};
const Identity ROOT_WITH_GROUP{0, 0, {4242}};
const Identity NOBODY = testkit::nobody();

// A registry-peer (tests/support/registry_peer.cc) run as another user: the
// line it printed for each command; it holds its connections, and the names
// they hold, until it is destroyed or killed.
class Peer {
 public:
  Peer(const Identity& who, const std::string& program, const std::string& endpoint,
       const std::vector<std::string>& commands) {
    testkit::Launch launch;
    launch.argv = {program, endpoint};
    launch.argv.insert(launch.argv.end(), commands.begin(), commands.end());
    launch.user = who;
    launch.pipeInput = true;
    child_ = testkit::spawn(launch);
    EXPECT_TRUE(child_.started()) << child_.error();
    for (std::string line; child_.started() && (line = child_.readLine()) != "done";) {
      if (line.empty()) break;
      lines_.push_back(line);
    }
  }

  const Lines& lines() const { return lines_; }
  pid_t pid() const { return child_.pid(); }
  void kill() { child_.wait(SIGKILL); }

 private:
  testkit::Child child_;
  Lines lines_;
};

class AccessTest : public testkit::RegistryDaemonTest {
 protected:
  // Other users reach the socket through the test's folder.
  AccessTest() : RegistryDaemonTest("registryd-access", testkit::TempFolder::Reach::SEARCH) {}

  void SetUp() override {
    TESTKIT_SKIP_UNLESS_ROOT();
    ASSERT_NO_FATAL_FAILURE(RegistryDaemonTest::SetUp());
    endpoint_ = folder_ + "/registry.sock";
    policy_ = folder_ + "/registry.policy";
    // A copy that other users can run, wherever the build tree is.
    peer_ = folder_ + "/registry-peer";
    std::filesystem::copy_file(REGISTRY_PEER_PATH, peer_);
    ASSERT_EQ(::chmod(peer_.c_str(), 0755), 0);
  }

  Peer peer(const Identity& who, const std::vector<std::string>& commands) {
    return Peer(who, peer_, endpoint_, commands);
  }

  void writePolicy(const std::string& text) {
    std::ofstream(policy_) << text;
    ASSERT_EQ(::chmod(policy_.c_str(), 0644), 0);
  }

  DaemonLaunch launch() {
    DaemonLaunch launch;
    launch.endpoint = endpoint_;
    launch.log = log_;
    launch.arguments = {"--policy", policy_};
    return launch;
  }

  bool start(pid_t* pid) { return testkit::startDaemon(launch(), pid); }

  // Sends SIGHUP and waits for the daemon to say that it acted on it.
  void reload(const std::string& saying) {
    ASSERT_EQ(::kill(pid_, SIGHUP), 0);
    ASSERT_TRUE(testkit::waitForLogText(log_, saying)) << readLog();
  }

  std::string endpoint_, policy_, peer_;
};

TEST_F(AccessTest, ThePolicyAllowsAndDeniesByUserGroupAndPrefix) {
  writePolicy(
      "allow user root root.*\n"
      "deny group 4242 vendor.secret\n"
      "allow group 4242 vendor.*\n"
      "allow user nobody nobody.only\n");
  ASSERT_TRUE(start(&pid_)) << readLog();

  Peer root = peer(ROOT, {"register", "root.a", "register", "vendor.x"});
  EXPECT_EQ(root.lines(), (Lines{"OK", "PERMISSION_DENIED"}));
  Peer grouped = peer(ROOT_WITH_GROUP,
                      {"register", "vendor.x", "register", "vendor.secret", "register", "vendor"});
  EXPECT_EQ(grouped.lines(), (Lines{"OK", "PERMISSION_DENIED", "PERMISSION_DENIED"}));
  Peer nobody = peer(
      NOBODY, {"register", "nobody.only", "register", "root.b", "register", "vendor.y", "list"});
  ASSERT_EQ(nobody.lines().size(), 4u);
  EXPECT_EQ(nobody.lines()[0], "OK");
  EXPECT_EQ(nobody.lines()[1], "PERMISSION_DENIED");
  EXPECT_EQ(nobody.lines()[2], "PERMISSION_DENIED");
  // Listing stays open to everyone.
  EXPECT_EQ(nobody.lines()[3], "3 3");

  const std::string log = readLog();
  EXPECT_NE(log.find("refused to register \"root.b\": PERMISSION_DENIED (the policy (no rule of " +
                     policy_ + " allows it) does not allow it) for pid " +
                     std::to_string(nobody.pid()) + " uid 65534 gid 65534"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("registered \"vendor.x\" for pid " + std::to_string(grouped.pid()) +
                     " uid 0 gid 0 groups 4242"),
            std::string::npos)
      << log;
}

TEST_F(AccessTest, ASquatterIsRefusedAfterTheOwnerDies) {
  writePolicy("allow user root settings\nshare log-lines-per-minute 3\n");
  ASSERT_TRUE(start(&pid_)) << readLog();
  Peer owner = peer(ROOT, {"register", "settings"});
  ASSERT_EQ(owner.lines(), Lines{"OK"});
  RegistryClient observer(endpoint_);
  EXPECT_EQ(observer.lookup(String16("settings")), 1);
  owner.kill();
  ASSERT_TRUE(testkit::waitForLogText(log_, "removed \"settings\" (connection closed)"));
  Peer squatter = peer(NOBODY, {"register", "settings"});
  EXPECT_EQ(squatter.lines(), Lines{"PERMISSION_DENIED"});
  EXPECT_EQ(observer.lookup(String16("settings")), 0);

  // A squatter that keeps trying, with long names, fills no log: lines are
  // cut, and only 3 a minute (as the policy says) are about its uid.
  const std::string longName = std::string(250, 'y');
  std::vector<std::string> tries;
  for (int i = 0; i < 20; ++i) tries.insert(tries.end(), {"register", longName});
  Peer persistent = peer(NOBODY, tries);
  EXPECT_EQ(persistent.lines(), Lines(20, "PERMISSION_DENIED"));
  ASSERT_TRUE(testkit::waitForLogText(log_, "refused to register \"yyyy"));
  const std::string log = readLog();
  size_t lines = 0;
  for (size_t at = log.find("refused to register \"yyyy"); at != std::string::npos;
       at = log.find("refused to register \"yyyy", at + 1)) {
    ++lines;
    EXPECT_LT(log.find('\n', at) - at, 300u);
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, 10u);
  EXPECT_EQ(log.find(std::string(80, 'y')), std::string::npos);
}

// A bad policy stops the start with one line; a reload keeps the one in
// force. Which files, folders and links make a policy bad: policy_test.cc.
TEST_F(AccessTest, ABadPolicyStopsTheStartAndSighupKeepsTheOldOne) {
  writePolicy("allow user root *\nallow users nobody *\n");
  EXPECT_EQ(testkit::refusedStart(launch()), 1);
  EXPECT_EQ(readLog(),
            "pelquin-registryd: bad policy: " + policy_ +
                ":2: expected 'allow user USER NAMES', 'group GROUP NAMES' or 'anyone NAMES'\n");
  writePolicy("allow user root *\nallow user nobody first.*\n");

  ASSERT_TRUE(start(&pid_)) << readLog();
  Peer first = peer(NOBODY, {"register", "first.a", "register", "second.a"});
  EXPECT_EQ(first.lines(), (Lines{"OK", "PERMISSION_DENIED"}));

  writePolicy("allow user root *\nallow user nobody second.*\n");
  ASSERT_NO_FATAL_FAILURE(reload("read the policy " + policy_ + " again: 2 rules"));
  Peer second = peer(NOBODY, {"register", "first.b", "register", "second.a"});
  EXPECT_EQ(second.lines(), (Lines{"PERMISSION_DENIED", "OK"}));
  // A reload takes no name away.
  RegistryClient observer(endpoint_);
  EXPECT_EQ(observer.lookup(String16("first.a")), 1);

  writePolicy("allow user root *\nallow anyone *x*\n");
  ASSERT_NO_FATAL_FAILURE(reload("kept the policy in force: the new one is bad: " + policy_ +
                                 ":2: '*' may only end a prefix"));
  Peer third = peer(NOBODY, {"register", "first.c", "register", "second.c"});
  EXPECT_EQ(third.lines(), (Lines{"PERMISSION_DENIED", "OK"}));
}

// Started without a policy file, the daemon lets root and its own user
// register, and refuses everyone else as a policy would. It runs as 4001,
// from a copy that 4001 can run, with its socket in a folder of 4001's.
TEST_F(AccessTest, WithoutAPolicyOnlyRootAndTheDaemonsOwnUserRegister) {
  const Identity other{4001, 4001, {}};
  const std::string rule = "built in: only root and uid 4001 may register";
  DaemonLaunch plain;
  plain.program = folder_ + "/pelquin-registryd";
  std::filesystem::copy_file(testkit::REGISTRYD_PROGRAM, plain.program);
  ASSERT_EQ(::chmod(plain.program.c_str(), 0755), 0);
  const std::string home = folder_ + "/4001";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 4001, 4001), 0);
  plain.endpoint = endpoint_ = home + "/registry.sock";
  plain.log = log_;
  plain.user = other;
  ASSERT_TRUE(testkit::startDaemon(plain, &pid_)) << readLog();
  EXPECT_EQ(peer(ROOT, {"register", "r"}).lines(), Lines{"OK"});
  EXPECT_EQ(peer(other, {"register", "o"}).lines(), Lines{"OK"});
  Peer nobody = peer(NOBODY, {"register", "n"});
  EXPECT_EQ(nobody.lines(), Lines{"PERMISSION_DENIED"});
  EXPECT_NE(readLog().find("(mode 0666); registration policy " + rule + "\n"), std::string::npos);
  EXPECT_NE(readLog().find("refused to register \"n\": PERMISSION_DENIED (the policy (" + rule +
                           ") does not allow it) for pid " + std::to_string(nobody.pid())),
            std::string::npos)
      << readLog();
}

TEST_F(AccessTest, OneUidAtItsSharesLeavesTheOthersServed) {
  writePolicy(
      "allow anyone *\n"
      "share connections-per-user 4\n"
      "share names-per-user 2\n"
      "share queued-bytes-per-user 8192\n"
      "share connections 12\n"
      "share reserved-for-root 4\n");
  ASSERT_TRUE(start(&pid_)) << readLog();
  RegistryClient root(endpoint_);
  // 100 names of 404 bytes each in a listing: 40 kB.
  for (int i = 0; i < 100; ++i) {
    const std::string name = std::to_string(100 + i) + std::string(197, 'x');
    ASSERT_EQ(root.registerName(String16(name.c_str()), 1), STATUS_OK);
  }

  // nobody: two names, then far more connections than its share of 4, each
  // closing its longest-idle one; its listing is cut to fit 8 kB unread.
  Peer hog = peer(NOBODY, {"register", "a", "register", "b", "register", "c", "connections", "20",
                           "list", "show-use"});
  EXPECT_EQ(hog.lines(), (Lines{"OK", "OK", "LIMIT_REACHED", "20", "20 102", "PERMISSION_DENIED"}));
  // Another uid meets the total of 12 connections less the 4 kept for root:
  // the root's 1 and nobody's 4 leave it 3.
  Peer other = peer({4001, 4001, {}}, {"connections", "4"});
  EXPECT_EQ(other.lines(), Lines{"2"});

  // Root still connects, looks up and lists; nobody's names held stay.
  RegistryClient late(endpoint_);
  EXPECT_EQ(late.lookup(String16("a")), 1);
  Parcel start;
  start.writeInt32(0);
  testkit::RegistryReply page = late.call(REGISTRY_LIST, start);
  ASSERT_EQ(page.status, STATUS_OK);
  EXPECT_EQ(page.data.readInt32(), 102);
  EXPECT_EQ(page.data.readInt32(), 102);

  // The administrators' view: who holds each name, each uid's use and the
  // refusals.
  std::vector<NameHolder> holders;
  ASSERT_EQ(showNameHolders(endpoint_.c_str(), &holders), STATUS_OK);
  ASSERT_EQ(holders.size(), 102u);
  EXPECT_EQ(holders[0].pid, ::getpid());
  EXPECT_EQ(holders[0].uid, 0u);
  EXPECT_EQ(holders[100].name, String16("a"));
  EXPECT_EQ(holders[100].pid, hog.pid());
  EXPECT_EQ(holders[100].uid, NOBODY.uid);
  RegistryUse use;
  ASSERT_EQ(showRegistryUse(endpoint_.c_str(), &use), STATUS_OK);
  EXPECT_EQ(use.connectionsPerUser, 4);
  EXPECT_EQ(use.namesPerUser, 2);
  EXPECT_EQ(use.queuedBytesPerUser, 8192u);
  EXPECT_EQ(use.connections, 12);
  EXPECT_EQ(use.names, int32_t(REGISTRY_MAX_NAMES));
  EXPECT_EQ(use.reservedForRoot, 4);
  EXPECT_EQ(use.policy, policy_);
  // The two asks above had connections of their own, closed by now or not.
  EXPECT_GE(use.openConnections, 1 + 4 + 3 + 1);
  EXPECT_EQ(use.namesHeld, 102);
  std::map<uid_t, std::pair<int32_t, int32_t>> uses;
  for (const UidShareUse& entry : use.uids) uses[entry.uid] = {entry.connections, entry.names};
  EXPECT_EQ(uses[0].second, 100);
  EXPECT_EQ(uses[NOBODY.uid], std::make_pair(4, 2));
  EXPECT_EQ(uses[4001], std::make_pair(3, 0));
  std::string refusals;
  for (const RegistryRefusal& refusal : use.refusals) {
    refusals += std::to_string(refusal.uid) + " " + refusal.what + "\n";
  }
  EXPECT_NE(refusals.find("65534 register \"c\": LIMIT_REACHED (uid 65534 holds its share of 2"),
            std::string::npos)
      << refusals;
  EXPECT_NE(refusals.find("4001 a connection: 8 connections are open"), std::string::npos)
      << refusals;
  EXPECT_NE(readLog().find("closed the connection of uid 65534 idle longest"), std::string::npos);
}

// A connection whose reply the daemon still holds is busy, however long
// ago its uid last asked: at the uid's share, a new connection closes an idle
// one, and the reply comes whole.
TEST_F(AccessTest, AConnectionWithAReplyQueuedIsNotClosedToMakeRoom) {
  writePolicy("allow anyone *\nshare connections-per-user 2\n");
  ASSERT_TRUE(start(&pid_)) << readLog();
  RegistryClient root(endpoint_);
  // 2,000 names of 404 bytes: a page of 800 kB, more than a socket takes.
  for (int i = 0; i < 2000; ++i) {
    const std::string name = std::to_string(1000 + i) + std::string(196, 'x');
    ASSERT_EQ(root.registerName(String16(name.c_str()), 1), STATUS_OK);
  }
  // Its first connection, with the page unread, is its oldest: were it
  // counted idle, the second of the three would close it.
  Peer reader = peer(NOBODY, {"list-unread", "connections", "3", "read-list"});
  EXPECT_EQ(reader.lines(), (Lines{"queued", "3", "2000 2000"}));
  EXPECT_NE(readLog().find("closed the connection of uid 65534 idle longest"), std::string::npos)
      << readLog();
}

// Users who keep every connection part-way through a request (a byte at a
// time, inside the stall deadline) fill the total; a newcomer under its fair
// share is still admitted in place of one of them.
TEST_F(AccessTest, RequestsLeftPartWayInDoNotKeepANewcomerOut) {
  writePolicy(
      "share connections-per-user 4\n"
      "share connections 12\n"
      "share reserved-for-root 4\n");
  ASSERT_TRUE(start(&pid_)) << readLog();
  // Each holds its share of 4: its first connection and 3 more.
  Peer a = peer({4001, 4001, {}}, {"half-sent", "3"});
  Peer b = peer({4002, 4002, {}}, {"half-sent", "3"});
  EXPECT_EQ(a.lines(), Lines{"3"});
  EXPECT_EQ(b.lines(), Lines{"3"});
  Peer newcomer = peer({4003, 4003, {}}, {"connections", "1"});
  EXPECT_EQ(newcomer.lines(), Lines{"1"}) << readLog();
}

}  // namespace
}  // namespace platform
