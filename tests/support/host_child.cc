/*
 * Forks a child that hosts a Probe and a SettingsService, spawns host-test-peer as a client that
 * may run as another user, and waits for the host to close sockets. The child and the test talk
 * over five close-on-exec pipes. The child writes the two wire references on one once it listens,
 * which is its readiness. The entered and release pipes make the BLOCK handshake. The child's
 * standard error goes to the log pipe, and a byte on the returned pipe means serve() came back.
 * The test ends the child with SIGKILL in stop().
 */
#include "tests/support/host_child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "ipc/object_host.h"
#include "platform/credentials.h"
#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/string16.h"
#include "sandbox/demo_services.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watchdog.h"

namespace hosttest {
namespace {

// The handler behind the codes declared in host_child.h; enteredFd_ and releaseFd_ are the child's
// ends of the entered and release pipes.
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
      // The byte wakes the test's awaitEntered; the call then blocks until releaseOne writes, and
      // a release pipe that ends without a byte gives STATUS_UNKNOWN_ERROR.
      case BLOCK:
        (void)writeAll(enteredFd_, &byte, 1);
        return ::read(releaseFd_, &byte, 1) == 1 ? STATUS_OK : STATUS_UNKNOWN_ERROR;
      case ECHO:
        return reply->writeInt32(data.readInt32());
      case STOP:
        stopServing();
        return STATUS_OK;
      case IDLE:
        return reply->writeInt32(static_cast<int32_t>(
            ObjectHost::ifStarted()->idleConnections(callingCredentials().uid)));
      case BIG_REPLY:
        // Each UTF-16 unit takes two bytes, so the int32 n gives n / 2 units (n = 1000 gives 500
        // of 'x', and an odd n rounds down).
        return reply->writeString16(String16(std::u16string(data.readInt32() / 2, u'x')));
      case RELAY:
      case CALL_BACK: {
        sp<IBinder> other;
        if (data.readStrongBinder(&other) != STATUS_OK || !other) return STATUS_BAD_VALUE;
        Parcel onward, answer;
        // With CALL_BACK the other object receives this probe and runs RELAY, which calls ECHO
        // back here, so the call nests; RELAY alone asks the other object for ECHO.
        if (code == CALL_BACK) onward.writeStrongBinder(sp<IBinder>(this));
        onward.writeInt32(data.readInt32());
        reply->writeInt32(other->sendTransaction(code == RELAY ? ECHO : RELAY, onward, &answer));
        reply->appendFrom(answer);
        // Read after the nested call has returned, so it shows whose call the handler believes it
        // serves at that point.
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

}  // namespace

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  return text;
}

HostChild::HostChild(const HostLimits& limits, const std::string& registry) {
  int refs[2], entered[2], release[2], log[2], returned[2];
  EXPECT_EQ(::pipe2(returned, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(refs, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(entered, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(log, O_CLOEXEC), 0);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Gone with the test, should it end without stop() (its watchdog, say).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // Standard error is redirected before the limits apply, so anything the child logs from here
    // on reaches stop() and awaitLogged.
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
    // The test can end this through the probe's STOP code.
    serve();
    // Alive after serving, so that only the stop can have given up names.
    (void)writeAll(returned[1], "r", 1);
    // Stays alive until stop() kills it, so the process's exit never releases its names.
    for (;;) ::pause();
  }
  // Closing the child's ends here makes a dead child show as end of file: log reads end, awaitByte
  // returns false, and the references read returns 0.
  for (int end : {refs[1], entered[1], release[0], log[1], returned[1]}) ::close(end);
  returned_.reset(returned[0]);
  entered_.reset(entered[0]);
  release_.reset(release[1]);
  log_.reset(log[0]);
  // The references arrive once the child listens: that is its readiness.
  WireReference both[2];
  const testkit::Waiting waiting("the host child's references, its readiness");
  // If the child exits before writing, this read returns 0 instead of hanging, because the parent
  // already closed refs[1].
  EXPECT_EQ(::read(refs[0], both, sizeof(both)), static_cast<ssize_t>(sizeof(both)));
  ::close(refs[0]);
  probe_ = both[0];
  settings_ = both[1];
}

// host-test-peer, as `user` when given.
// The peer program where another user can run it: the build tree may lie in
// a private home (root's, say). Copied once per test process.
const std::string& reachablePeer() {
  // Both statics are set up on the first call only; SEARCH reach lets another user's process get
  // into the folder.
  static testkit::TempFolder folder("host-test-peer", testkit::TempFolder::Reach::SEARCH);
  static const std::string path = folder.copyIn(HOST_TEST_PEER_PATH, "host-test-peer");
  return path;
}

testkit::Child spawnPeer(std::optional<testkit::Identity> user,
                         const std::vector<std::string>& args) {
  testkit::Launch launch;
  launch.argv = {user ? reachablePeer() : std::string(HOST_TEST_PEER_PATH)};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  // The hold and idle modes keep their connections until this input is closed.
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
  // Only one trailing newline is removed.
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

// Waits (at most a bound far beyond any expected delay) for the host to
// close `fd`: true when it did.
bool closedByHost(int fd) {
  pollfd probe{fd, POLLIN, 0};
  // poll also reports a readable socket on hangup; on timeout or error this returns false.
  if (::poll(&probe, 1, 30000) != 1) return false;
  char byte;
  // recv returns 0 at an orderly close and a negative value on error; one byte of data means the
  // host still has the socket open, which gives false.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace hosttest
