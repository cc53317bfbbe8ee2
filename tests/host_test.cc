// The host under abuse and load: a forked child hosts the services with the
// limits a case sets (so that it can host this file's own probe service);
// the test calls them directly, through raw sockets, and through
// host-test-peer, run as other users by the tests' shared runner.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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
#include "ipc/object_refs.h"
#include "platform/credentials.h"
#include "platform/hosting.h"
#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "sandbox/demo_services.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_daemon.h"
#include "tests/support/temp_folder.h"

namespace platform {
namespace {

constexpr uint32_t CALLER = 1;  // replies pid, uid, gid, group count, groups
constexpr uint32_t BLOCK = 2;   // tells the test it is in, waits for release
constexpr uint32_t ECHO = 3;    // replies with the int32 it got
constexpr uint32_t STOP = 4;    // stops hosting
// (reference r, int32 v) -> r.ECHO(v)'s status and reply
constexpr uint32_t RELAY = 5;
// (reference other, int32 v) -> other.RELAY(this, v)'s status and reply, then
// the pid of this call's caller as the handler sees it afterwards
constexpr uint32_t CALL_BACK = 6;
constexpr uint32_t BIG_REPLY = 7;  // (int32 n) -> n bytes of data

class Probe : public LocalService {
 public:
  Probe(int enteredFd, int releaseFd)
      : LocalService(String16("pelquin.test.IHostProbe")),
        enteredFd_(enteredFd),
        releaseFd_(releaseFd) {}

 protected:
  int32_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    char byte = 1;
    switch (code) {
      case CALLER: {
        const Credentials caller = callingCredentials();
        reply->writeInt32(caller.pid);
        reply->writeInt32(static_cast<int32_t>(caller.uid));
        reply->writeInt32(static_cast<int32_t>(caller.gid));
        reply->writeInt32(static_cast<int32_t>(caller.groups.size()));
        for (gid_t group : caller.groups) reply->writeInt32(static_cast<int32_t>(group));
        return STATUS_OK;
      }
      case BLOCK:
        (void)writeAll(enteredFd_, &byte, 1);
        return ::read(releaseFd_, &byte, 1) == 1 ? STATUS_OK : STATUS_UNKNOWN_ERROR;
      case ECHO:
        return reply->writeInt32(data.readInt32());
      case STOP:
        stopServing();
        return STATUS_OK;
      case BIG_REPLY:
        return reply->writeString16(String16(std::u16string(data.readInt32() / 2, u'x')));
      case RELAY:
      case CALL_BACK: {
        sp<IBinder> other;
        if (data.readStrongBinder(&other) != STATUS_OK || !other) return STATUS_BAD_VALUE;
        Parcel onward, answer;
        if (code == CALL_BACK) onward.writeStrongBinder(sp<IBinder>(this));
        onward.writeInt32(data.readInt32());
        reply->writeInt32(other->sendTransaction(code == RELAY ? ECHO : RELAY, onward, &answer));
        reply->appendFrom(answer);
        if (code == CALL_BACK) reply->writeInt32(callingCredentials().pid);
        return STATUS_OK;
      }
      default:
        return STATUS_UNKNOWN_CODE;
    }
  }

 private:
  int enteredFd_;
  int releaseFd_;
};

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  return text;
}

// A child that hosts a Probe (object 1) and a SettingsService (object 2)
// under `limits`; its standard error is kept for stop(), and a byte comes
// on `returned` when serve() returns in it.
class HostChild {
 public:
  // With `registry`, the probe is also registered there as "probe".
  explicit HostChild(const HostLimits& limits, const std::string& registry = "") {
    int refs[2], entered[2], release[2], log[2], returned[2];
    EXPECT_EQ(::pipe2(returned, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(refs, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(entered, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(log, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(log[1], STDERR_FILENO) < 0 || setHostLimits(limits) != STATUS_OK) ::_exit(1);
      WireReference both[2];
      sp<Probe> probe = sp<Probe>::make(entered[1], release[0]);
      sp<ServiceManager> manager;
      if (!registry.empty() && ((manager = connectServiceManager(registry.c_str())) == nullptr ||
                                manager->registerService(String16("probe"), probe) != STATUS_OK)) {
        ::_exit(1);
      }
      if (referenceFor(probe, &both[0]) != STATUS_OK ||
          referenceFor(sp<SettingsService>::make(), &both[1]) != STATUS_OK ||
          writeAll(refs[1], both, sizeof(both)) != STATUS_OK) {
        ::_exit(1);
      }
      serve();
      // Alive after serving, so that only the stop can have given up names.
      (void)writeAll(returned[1], "r", 1);
      for (;;) ::pause();
    }
    for (int end : {refs[1], entered[1], release[0], log[1], returned[1]}) ::close(end);
    returned_.reset(returned[0]);
    entered_.reset(entered[0]);
    release_.reset(release[1]);
    log_.reset(log[0]);
    // The references arrive once the child listens: that is its readiness.
    WireReference both[2];
    EXPECT_EQ(::read(refs[0], both, sizeof(both)), static_cast<ssize_t>(sizeof(both)));
    ::close(refs[0]);
    probe_ = both[0];
    settings_ = both[1];
  }

  ~HostChild() { stop(); }

  // Ends the child and gives what it logged.
  std::string stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      logged_ += readAll(log_.get());
    }
    return logged_;
  }

  // Reads the child's log until it holds `text` (or a bound far beyond any
  // expected delay passes); whether it does.
  bool awaitLogged(const std::string& text) {
    while (logged_.find(text) == std::string::npos) {
      pollfd ready{log_.get(), POLLIN, 0};
      char buffer[4096];
      ssize_t got;
      if (::poll(&ready, 1, 30000) != 1 ||
          (got = ::read(log_.get(), buffer, sizeof(buffer))) <= 0) {
        return false;
      }
      logged_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  const WireReference& probe() const { return probe_; }
  const WireReference& settings() const { return settings_; }
  sp<IBinder> object(const WireReference& reference) const {
    sp<IBinder> object;
    EXPECT_EQ(objectFor(reference, &object), STATUS_OK);
    return object;
  }
  void awaitEntered() {
    char byte;
    ASSERT_EQ(::read(entered_.get(), &byte, 1), 1);
  }
  void releaseOne() {
    char byte = 1;
    ASSERT_EQ(::write(release_.get(), &byte, 1), 1);
  }
  // Whether serve() returned in the child (waits for it, or for its end).
  bool returnedFromServe() {
    char byte;
    return ::read(returned_.get(), &byte, 1) == 1;
  }
  pid_t pid() const { return pid_; }

  // A raw connection to the host.
  UniqueFd connect() const {
    const std::string name = hostEndpointName(probe_.hostId);
    UniqueFd fd;
    EXPECT_EQ(connectUnix(name.data(), name.size(), true, &fd), STATUS_OK);
    return fd;
  }

  // host-test-peer's arguments for a call of `reference`.
  static std::vector<std::string> callArgs(const WireReference& reference, uint32_t code) {
    return {"call", std::to_string(reference.hostId), std::to_string(reference.ownerUid),
            std::to_string(reference.objectId), std::to_string(code)};
  }

 private:
  pid_t pid_ = -1;
  UniqueFd entered_, release_, log_, returned_;
  WireReference probe_, settings_;
  std::string logged_;
};

// host-test-peer, as `user` when given.
testkit::Child spawnPeer(std::optional<testkit::Identity> user,
                         const std::vector<std::string>& args) {
  testkit::Launch launch;
  launch.argv = {HOST_TEST_PEER_PATH};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.pipeInput = true;
  launch.user = std::move(user);
  testkit::Child peer = testkit::spawn(launch);
  EXPECT_TRUE(peer.started()) << peer.error();
  return peer;
}

// One call made by host-test-peer: its line of output.
std::string callAs(std::optional<testkit::Identity> user, const std::vector<std::string>& args) {
  testkit::ProcessResult result = spawnPeer(std::move(user), args).finish();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

const testkit::Identity SECOND_USER{1, 1, {}};  // daemon, besides nobody

// Waits (at most a bound far beyond any expected delay) for the host to
// close `fd`: true when it did.
bool closedByHost(int fd) {
  pollfd probe{fd, POLLIN, 0};
  if (::poll(&probe, 1, 30000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a case as another user"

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

TEST(HostTest, TheInterfaceQueryIsAnsweredWhileEveryHandlerIsBusy) {
  HostLimits limits;
  limits.handlerThreads = 1;
  HostChild host(limits);
  sp<IBinder> probe = host.object(host.probe());
  std::thread busy([&] {
    Parcel data, reply;
    EXPECT_EQ(probe->sendTransaction(BLOCK, data, &reply), STATUS_OK);
  });
  host.awaitEntered();
  // A second call waits for the one handler thread...
  std::thread waiting([&] {
    Parcel data, reply;
    data.writeInt32(17);
    EXPECT_EQ(probe->sendTransaction(ECHO, data, &reply), STATUS_OK);
    EXPECT_EQ(reply.readInt32(), 17);
  });
  // ...but the query does not: a bound turns a wait into a failure.
  Parcel empty, reply;
  CallOptions bounded;
  bounded.timeoutMs = 20000;
  EXPECT_EQ(probe->sendTransaction(INTERFACE_NAME_QUERY_CODE, empty, &reply, 0, bounded),
            STATUS_OK);
  EXPECT_EQ(reply.readString16(), String16("pelquin.test.IHostProbe"));
  host.releaseOne();
  busy.join();
  waiting.join();
}

TEST(HostTest, AUidAtItsShareGivesUpItsOldestIdleConnectionAndOthersStillCall) {
  HostLimits limits;
  limits.connectionsPerUid = 4;
  limits.maxConnections = 24;
  limits.reservedConnections = 4;
  HostChild host(limits);
  std::vector<UniqueFd> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(host.connect());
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

TEST(HostTest, AStalledFrameIsDroppedAndItsAnnouncedSizeTakesNoMemory) {
  HostLimits limits;
  limits.stallTimeoutMs = 300;
  // Two frames' worth: ten frames that announce the most a frame may carry
  // would pass it if their memory were taken on announcement.
  limits.bytesPerUid = 2 * PARCEL_MAX_BYTES;
  HostChild host(limits);
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 10; ++i) {
    uint8_t bytes[FRAME_HEADER_BYTES + 8] = {};
    FrameHeader header;
    header.kind = FRAME_TRANSACTION;
    header.target = host.probe().objectId;
    header.code = ECHO;
    header.dataSize = PARCEL_MAX_BYTES;
    encodeFrameHeader(header, bytes);
    stalled.push_back(host.connect());
    ASSERT_EQ(sendAll(stalled.back().get(), bytes, sizeof(bytes)), STATUS_OK);
  }
  for (const UniqueFd& fd : stalled) EXPECT_TRUE(closedByHost(fd.get()));
  // Every one went for stalling, which the one line of the spell says.
  EXPECT_TRUE(host.awaitLogged("stalled in the middle of a frame for 300 ms"));
  const std::string log = host.stop();
  EXPECT_EQ(log.find("share"), std::string::npos) << log;
}

TEST(HostTest, AClientThatDoesNotReadItsRepliesIsDroppedPastItsUidsMemory) {
  HostLimits limits;
  limits.bytesPerUid = 256 * 1024;
  HostChild host(limits);
  // Four requests for replies of 900 KB each on connections that never
  // read: what the sockets do not take stays queued at the host.
  std::vector<UniqueFd> deaf;
  for (int i = 0; i < 4; ++i) {
    Parcel data;
    data.writeInt32(900 * 1024);
    uint8_t bytes[FRAME_HEADER_BYTES + 4];
    FrameHeader header;
    header.kind = FRAME_TRANSACTION;
    header.target = host.probe().objectId;
    header.code = BIG_REPLY;
    header.dataSize = 4;
    encodeFrameHeader(header, bytes);
    std::memcpy(bytes + FRAME_HEADER_BYTES, data.data(), 4);
    deaf.push_back(host.connect());
    ASSERT_EQ(sendAll(deaf.back().get(), bytes, sizeof(bytes)), STATUS_OK);
  }
  EXPECT_TRUE(host.awaitLogged("it does not read its replies"));
}

TEST(HostTest, AStoppedHostAnswersItsCallsInFlightClosesAndReturnsFromServing) {
  HostChild host{HostLimits()};
  sp<IBinder> probe = host.object(host.probe());
  std::thread inFlight([&] {
    Parcel data, reply;
    EXPECT_EQ(probe->sendTransaction(BLOCK, data, &reply), STATUS_OK);
  });
  host.awaitEntered();
  UniqueFd idle = host.connect();
  Parcel data, reply;
  ASSERT_EQ(probe->sendTransaction(STOP, data, &reply), STATUS_OK);
  // Idle connections close once the listener has.
  EXPECT_TRUE(closedByHost(idle.get()));
  const std::string name = hostEndpointName(host.probe().hostId);
  UniqueFd refused;
  EXPECT_EQ(connectUnix(name.data(), name.size(), true, &refused), STATUS_PEER_GONE);
  // The call in flight is answered, and only then does serve() return.
  host.releaseOne();
  inFlight.join();
  EXPECT_TRUE(host.returnedFromServe());
}

TEST(HostTest, AStoppedHostGivesUpItsNames) {
  testkit::TempFolder folder("host-test");
  ASSERT_TRUE(folder.valid());
  testkit::DaemonLaunch launch;
  launch.endpoint = folder.path() + "/registry.sock";
  launch.log = folder.path() + "/registryd.log";
  pid_t daemon = -1;
  ASSERT_TRUE(testkit::startDaemon(launch, &daemon));
  HostChild host(HostLimits(), launch.endpoint);
  sp<ServiceManager> manager = connectServiceManager(launch.endpoint.c_str());
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(manager->lookupService(String16("probe")), nullptr);
  Parcel data, reply;
  ASSERT_EQ(host.object(host.probe())->sendTransaction(STOP, data, &reply), STATUS_OK);
  EXPECT_TRUE(host.returnedFromServe());
  // The host process lives on, its connection to the daemon with it.
  sp<IBinder> found;
  EXPECT_EQ(manager->lookupService(String16("probe"), &found), STATUS_OK);
  EXPECT_EQ(found, nullptr);
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
}

TEST(HostTest, AWatcherLearnsThatAHostHasDied) {
  HostChild host{HostLimits()};
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  UniqueFd toldRead(told[0]);
  // The watcher hosts (its threads run the callback), so it is a process of
  // its own: this one forks hosts.
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    const int32_t status =
        notifyWhenDead(host.object(host.probe()), [&] { (void)writeAll(told[1], "d", 1); });
    (void)writeAll(told[1], status == STATUS_OK ? "w" : "f", 1);
    for (;;) ::pause();
  }
  ::close(told[1]);
  char byte = 0;
  ASSERT_EQ(::read(toldRead.get(), &byte, 1), 1);
  ASSERT_EQ(byte, 'w');
  host.stop();
  EXPECT_EQ(::read(toldRead.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'd');
  ::kill(watcher, SIGKILL);
  ::waitpid(watcher, nullptr, 0);
}

TEST(HostTest, ACallBackIntoABusyHostOfOneHandlerThreadRunsOnTheWaitingThread) {
  HostLimits one;
  one.handlerThreads = 1;
  HostChild first(one);
  HostChild second{HostLimits()};
  // first's only handler calls second, which calls first back before it
  // answers: without the chain, the call back would wait for the handler
  // that waits for it.
  Parcel data, reply;
  data.writeStrongBinder(second.object(second.probe()));
  data.writeInt32(42);
  CallOptions bounded;
  bounded.timeoutMs = 20000;
  ASSERT_EQ(first.object(first.probe())->sendTransaction(CALL_BACK, data, &reply, 0, bounded),
            STATUS_OK);
  EXPECT_EQ(reply.readInt32(), STATUS_OK);  // second's RELAY
  EXPECT_EQ(reply.readInt32(), STATUS_OK);  // first's ECHO, called back
  EXPECT_EQ(reply.readInt32(), 42);
  // The handler's caller is this process again once the nested call is over.
  EXPECT_EQ(reply.readInt32(), ::getpid());
}

}  // namespace
}  // namespace platform
