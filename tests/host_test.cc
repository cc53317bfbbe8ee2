// The host under abuse: callers' credentials, per-user shares, memory and
// stall deadlines (tests/support/host_child.h); a busy handler is
// host_busy_test.cc's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/connection_pool.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/hosting.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "sandbox/demo_services.h"
#include "tests/support/child_process.h"
#include "tests/support/host_child.h"
#include "tests/support/raw_frame.h"
#include "tests/support/watchdog.h"

namespace hosttest {
namespace {

// A transaction frame for the host's probe service: its header, announcing
// `dataSize` bytes of data, then `body`, which may be less than all of them.
std::vector<uint8_t> probeFrame(const HostChild& host, uint32_t code, uint32_t dataSize,
                                const std::vector<uint8_t>& body) {
  return testkit::rawFrame({FRAME_TRANSACTION, host.probe().objectId, code, 0, dataSize}, body);
}

// A connection goes idle once its reply is out, which its client may read
// first: asks over `fd` until the host counts `count` of the caller's other
// connections as idle.
void awaitIdle(const HostChild& host, int fd, int32_t count) {
  const testkit::Waiting waiting(std::to_string(count) + " connections to go idle");
  for (int32_t idle = -1; idle != count;) {
    Parcel none, reply;
    CallFailure failure = CallFailure::NONE;
    ASSERT_EQ(callOverConnection(fd, host.probe().objectId, IDLE, none, &reply, 0,
                                 Deadline::never(), &failure),
              STATUS_OK);
    idle = reply.readInt32();
  }
}

TEST(HostTest, AHandlerSeesItsCallersKernelCredentials) {
  HostChild host{HostLimits()};
  Parcel data, reply;
  ASSERT_EQ(host.object(host.probe())->sendTransaction(CALLER, data, &reply), STATUS_OK);
  EXPECT_EQ(reply.readInt32(), ::getpid());
  EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(::geteuid()));
  EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(::getegid()));

  TESTKIT_SKIP_UNLESS_ROOT();
  const testkit::Identity nobody = testkit::nobody();
  testkit::Child peer = spawnPeer(nobody, HostChild::callArgs(host.probe(), CALLER));
  const pid_t pid = peer.pid();
  EXPECT_EQ(peer.readLine(), "status 0 " + std::to_string(pid) + " " + std::to_string(nobody.uid) +
                                 " " + std::to_string(nobody.gid) + " 0");

  // A client that changes its uid is seen with the new one on its next call.
  std::vector<std::string> args = HostChild::callArgs(host.probe(), CALLER);
  args[0] = "switch";
  args.push_back(std::to_string(nobody.uid));
  EXPECT_EQ(callAs(std::nullopt, args), "0 " + std::to_string(nobody.uid));
}

TEST(HostTest, SettingsLetsOtherUsersReadButNotChange) {
  TESTKIT_SKIP_UNLESS_ROOT();
  HostChild host{HostLimits()};
  const std::string token = "token:pelquin.demo.ISettings";
  auto args = [&](uint32_t code, std::vector<std::string> more) {
    std::vector<std::string> all = HostChild::callArgs(host.settings(), code);
    all.push_back(token);
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string denied = "status " + std::to_string(STATUS_PERMISSION_DENIED);
  EXPECT_EQ(callAs(std::nullopt, args(SettingsService::PUT, {"s16:colour", "s16:blue"})),
            "status 0");
  EXPECT_EQ(callAs(testkit::nobody(), args(SettingsService::PUT, {"s16:colour", "s16:red"})),
            denied);
  EXPECT_EQ(callAs(testkit::nobody(), args(SettingsService::REMOVE, {"s16:colour"})), denied);
  // Still blue: its length 4, then "bl" and "ue" as two words of UTF-16.
  EXPECT_EQ(callAs(testkit::nobody(), args(SettingsService::GET, {"s16:colour"})),
            "status 0 4 " + std::to_string(0x006c0062) + " " + std::to_string(0x00650075));
  EXPECT_EQ(callAs(std::nullopt, args(SettingsService::REMOVE, {"s16:colour"})), "status 0");
}

// Handler slots are taken and given back without the host's lock, and a
// call that finds none waits in the queue: with callers racing for one slot,
// every call is still answered, once and with its own reply.
TEST(HostTest, CallersRacingForOneHandlerSlotAreAllAnswered) {
  HostLimits limits;
  limits.handlerThreads = 1;
  HostChild host(limits);
  sp<IBinder> probe = host.object(host.probe());
  constexpr int CALLERS = 6;
  constexpr int CALLS = 2000;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < CALLERS; ++t) {
    callers.emplace_back([&, t] {
      Parcel data, reply;
      for (int i = 0; i < CALLS; ++i) {
        data.clear();
        data.writeInt32(t * CALLS + i);
        if (probe->sendTransaction(ECHO, data, &reply) == STATUS_OK &&
            reply.readInt32() == t * CALLS + i) {
          answered.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), CALLERS * CALLS);
}

TEST(HostTest, AUidAtItsShareGivesUpItsOldestIdleConnectionAndOthersStillCall) {
  HostLimits limits;
  limits.connectionsPerUid = 4;
  limits.maxConnections = 24;
  limits.reservedConnections = 4;
  HostChild host(limits);
  std::vector<UniqueFd> mine;
  for (int i = 0; i < 4; ++i) {
    mine.push_back(host.connect());
    // Each one waits for all before it, which makes the first the one idle
    // longest.
    ASSERT_NO_FATAL_FAILURE(awaitIdle(host, mine.back().get(), i));
  }
  // Idle ones: the next one closes the oldest.
  Parcel data, reply;
  ASSERT_EQ(host.object(host.probe())->sendTransaction(ECHO, data, &reply), STATUS_OK);
  EXPECT_TRUE(closedByHost(mine[0].get()));

  TESTKIT_SKIP_UNLESS_ROOT();
  // Another user holds far more connections than its share, each in the
  // middle of a frame; a third user's calls still go through.
  testkit::Child abuser = spawnPeer(SECOND_USER, {"hold", std::to_string(host.probe().hostId),
                                                  std::to_string(host.probe().ownerUid), "40"});
  ASSERT_EQ(abuser.readLine(), "ready");
  std::vector<std::string> echo = HostChild::callArgs(host.probe(), ECHO);
  echo.push_back("i32:5");
  EXPECT_EQ(callAs(testkit::nobody(), echo), "status 0 5");
  abuser.closeInput();
  EXPECT_EQ(abuser.finish().exitStatus, 0);
  // The abuser's refusals made one log line, not one each.
  EXPECT_TRUE(host.awaitLogged("of uid 1:"));
  const std::string log = host.stop();
  size_t lines = 0;
  for (size_t at = log.find("of uid 1:"); at != std::string::npos;
       at = log.find("of uid 1:", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

// Four users fill the total with connections each part-way through a frame;
// a fifth user under its fair share is still admitted in place of one.
TEST(HostTest, FramesLeftPartWayInDoNotKeepANewcomerOut) {
  TESTKIT_SKIP_UNLESS_ROOT();
  HostLimits limits;
  limits.connectionsPerUid = 3;
  limits.maxConnections = 16;
  limits.reservedConnections = 4;
  HostChild host(limits);
  std::vector<testkit::Child> holders;
  for (uid_t uid = 43001; uid <= 43004; ++uid) {
    holders.push_back(spawnPeer(
        testkit::Identity{uid, uid, {}},
        {"hold", std::to_string(host.probe().hostId), std::to_string(host.probe().ownerUid), "3"}));
    ASSERT_EQ(holders.back().readLine(), "ready");
  }
  std::vector<std::string> echo = HostChild::callArgs(host.probe(), ECHO);
  echo.push_back("i32:5");
  EXPECT_EQ(callAs(testkit::nobody(), echo), "status 0 5");
  EXPECT_TRUE(host.awaitLogged("under its fair share of"));
}

TEST(HostTest, AnAnnouncedDeathWatchIsNeverClosedToMakeRoom) {
  HostLimits limits;
  limits.connectionsPerUid = 3;
  HostChild host(limits);
  Parcel none, reply;
  CallFailure failure = CallFailure::NONE;
  auto ask = [&](const UniqueFd& fd, uint32_t object, uint32_t code) {
    return callOverConnection(fd.get(), object, code, none, &reply, 0, Deadline::in(30000),
                              &failure);
  };
  // The uid's connection idle longest is a death watch, as notifyWhenDead()
  // announces one; the next is idle, and the third asks until both are.
  const UniqueFd watch = host.connect();
  ASSERT_EQ(ask(watch, HOST_OBJECT_ID, DEATH_WATCH_CODE), STATUS_OK);
  const UniqueFd idle = host.connect();
  ASSERT_EQ(ask(idle, host.probe().objectId, INTERFACE_NAME_QUERY_CODE), STATUS_OK);
  const UniqueFd asking = host.connect();
  ASSERT_NO_FATAL_FAILURE(awaitIdle(host, asking.get(), 2));
  // At its share, the uid's next connection takes the place of the idle one,
  // not of the watch.
  const UniqueFd fourth = host.connect();
  ASSERT_EQ(ask(fourth, host.probe().objectId, INTERFACE_NAME_QUERY_CODE), STATUS_OK);
  EXPECT_TRUE(closedByHost(idle.get()));
  EXPECT_EQ(ask(watch, host.probe().objectId, INTERFACE_NAME_QUERY_CODE), STATUS_OK);
}

TEST(HostTest, AStalledFrameIsDroppedAndItsAnnouncedSizeTakesNoMemory) {
  HostLimits limits;
  limits.stallTimeoutMs = 300;
  // Two frames' worth: ten frames that announce the most a frame may carry
  // would pass it if their memory were taken on announcement.
  limits.bytesPerUid = 2 * PARCEL_MAX_BYTES;
  HostChild host(limits);
  std::vector<UniqueFd> stalled;
  const std::vector<uint8_t> bytes =
      probeFrame(host, ECHO, PARCEL_MAX_BYTES, std::vector<uint8_t>(8, 0));
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(host.connect());
    ASSERT_EQ(sendAll(stalled.back().get(), bytes.data(), bytes.size()), STATUS_OK);
  }
  for (const UniqueFd& fd : stalled) EXPECT_TRUE(closedByHost(fd.get()));
  // Every one went for stalling, which the uid's one line of the minute says.
  EXPECT_TRUE(host.awaitLogged("stalled in the middle of a frame for 300 ms"));
  const std::string log = host.stop();
  EXPECT_EQ(log.find("share"), std::string::npos) << log;
}

TEST(HostTest, ACallSentWithTheClientsEndIsAnsweredAndTheConnectionClosed) {
  HostChild host{HostLimits()};
  const std::vector<uint8_t> call = probeFrame(host, ECHO, 4, {9, 0, 0, 0});
  // The end usually arrives before the host reads the call, so that one
  // receive takes the call and leaves the end, which gives no new event.
  for (int i = 0; i < 20; ++i) {
    UniqueFd fd = host.connect();
    ASSERT_EQ(sendAll(fd.get(), call.data(), call.size()), STATUS_OK);
    ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    uint8_t reply[FRAME_HEADER_BYTES + 4];
    ASSERT_EQ(receiveAll(fd.get(), reply, sizeof(reply), nullptr, Deadline::in(30000)), STATUS_OK);
    EXPECT_EQ(reply[FRAME_HEADER_BYTES], 9);
    ASSERT_TRUE(closedByHost(fd.get())) << "the host kept connection " << i;
  }
}

TEST(HostTest, ACallThatFillsAReceiveLeavesItsConnectionIdleNotStalled) {
  HostLimits limits;
  limits.stallTimeoutMs = 300;
  HostChild host(limits);
  // 256 bytes of data fill the host's first receive to the byte, so it
  // looks again for more; finding none, the connection waits as idle.
  std::vector<uint8_t> data(256, 0);
  data[0] = 5;
  const std::vector<uint8_t> call = probeFrame(host, ECHO, 256, data);
  const UniqueFd quiet = host.connect();
  uint8_t reply[FRAME_HEADER_BYTES + 4];
  ASSERT_EQ(sendAll(quiet.get(), call.data(), call.size()), STATUS_OK);
  ASSERT_EQ(receiveAll(quiet.get(), reply, sizeof(reply), nullptr, Deadline::in(30000)), STATUS_OK);
  // A half frame on another connection, made later: once it is dropped, a
  // stall deadline set for the quiet one would have passed too.
  const UniqueFd stalled = host.connect();
  const std::vector<uint8_t> half = probeFrame(host, ECHO, 8, {1, 2});
  ASSERT_EQ(sendAll(stalled.get(), half.data(), half.size()), STATUS_OK);
  EXPECT_TRUE(closedByHost(stalled.get()));
  ASSERT_EQ(sendAll(quiet.get(), call.data(), call.size()), STATUS_OK);
  EXPECT_EQ(receiveAll(quiet.get(), reply, sizeof(reply), nullptr, Deadline::in(30000)), STATUS_OK);
  EXPECT_EQ(reply[FRAME_HEADER_BYTES], 5);
}

TEST(HostTest, AClientThatSendsCallsAheadAndReadsNoReplyIsDroppedAtTheStallDeadline) {
  HostLimits limits;
  limits.stallTimeoutMs = 300;
  HostChild host(limits);
  // Small calls in one write, more than the host reads at once: their
  // replies fill over a quarter of the socket's buffer, past which it no
  // longer counts as writable, but far from all of it.
  constexpr int CALLS = 150;
  std::vector<uint8_t> calls;
  const std::vector<uint8_t> call = probeFrame(host, ECHO, 4, std::vector<uint8_t>(4, 0));
  for (int i = 0; i < CALLS; ++i) calls.insert(calls.end(), call.begin(), call.end());
  UniqueFd fd = host.connect();
  ASSERT_EQ(sendAll(fd.get(), calls.data(), calls.size()), STATUS_OK);
  EXPECT_TRUE(host.awaitLogged("stalled in the middle of a frame for 300 ms"));
  // What was answered, then the end.
  size_t received = 0;
  for (;;) {
    pollfd ready{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the host kept the connection";
    char buffer[4096];
    const ssize_t got = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    received += static_cast<size_t>(got);
  }
  EXPECT_LT(received, calls.size());
}

TEST(HostTest, AClientThatDoesNotReadItsRepliesIsDroppedPastItsUidsMemory) {
  HostLimits limits;
  limits.bytesPerUid = 256 * 1024;
  HostChild host(limits);
  // A request for a reply of 900 KB on a connection that never reads: what
  // the socket does not take stays queued at the host, past the uid's
  // share. One connection alone, because the host logs one line per uid
  // a minute: a second deaf connection reading its request while the first
  // one's reply is still charged would be dropped for that, and its line
  // would be the one logged.
  Parcel data;
  data.writeInt32(900 * 1024);
  const std::vector<uint8_t> bytes =
      probeFrame(host, BIG_REPLY, 4, std::vector<uint8_t>(data.data(), data.data() + 4));
  const UniqueFd deaf = host.connect();
  ASSERT_EQ(sendAll(deaf.get(), bytes.data(), bytes.size()), STATUS_OK);
  EXPECT_TRUE(host.awaitLogged("it does not read its replies"));
}

}  // namespace
}  // namespace hosttest
