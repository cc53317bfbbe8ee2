// The transport between real processes: a probe-host process hosts the
// service, the test process calls it through references, as any client would.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/wire_coding.h"
#include "ipc/connection_pool.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "ipc/object_refs.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_host.h"
#include "tests/support/proc_info.h"
#include "tests/support/raw_frame.h"
#include "tests/support/watchdog.h"

namespace platform {
namespace {

using probe::ECHO_INT;
using probe::HANG;
using probe::OVERSIZED_REPLY;
using probe::THREAD_ID;
using probe::WAIT_FOR_RELEASE;

// A probe-host process that hosts one probe service. `entered` becomes
// readable when a call has reached a blocking code; writing to `release` lets
// one WAIT_FOR_RELEASE call finish.
class ChildHost {
 public:
  // With `brokenStandardError`, the child's standard error is a pipe whose
  // reader is gone, as when a log collector has gone away.
  explicit ChildHost(bool brokenStandardError = false) {
    int enteredPipe[2], releasePipe[2];
    EXPECT_EQ(::pipe2(enteredPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(releasePipe, O_CLOEXEC), 0);
    entered_.reset(enteredPipe[0]);
    release_.reset(releasePipe[1]);
    const UniqueFd enteredWrite(enteredPipe[1]), releaseRead(releasePipe[0]);
    testkit::Launch launch;
    launch.argv = {PROBE_HOST_PATH};
    if (brokenStandardError) launch.argv.push_back("--broken-stderr");
    launch.readyFd = probe::READY_FD;
    // The host's logs go where the test's own go.
    launch.descriptors = {{STDOUT_FILENO, STDOUT_FILENO},
                          {STDERR_FILENO, STDERR_FILENO},
                          {probe::ENTERED_FD, enteredWrite.get()},
                          {probe::RELEASE_FD, releaseRead.get()}};
    child_ = testkit::spawn(launch);
    EXPECT_TRUE(child_.started()) << child_.error();
    // The reference arrives once the child listens: that is its readiness.
    WireReference reference;
    const testkit::Waiting waiting("probe-host's reference, its readiness");
    EXPECT_EQ(::read(child_.readiness(), &reference, sizeof(reference)),
              static_cast<ssize_t>(sizeof(reference)));
    EXPECT_EQ(objectFor(reference, &object_), STATUS_OK);
    reference_ = reference;
    hostId_ = reference.hostId;
  }

  void kill() { child_.wait(SIGKILL); }

  const sp<IBinder>& object() const { return object_; }
  const WireReference& reference() const { return reference_; }
  uint64_t hostId() const { return hostId_; }
  pid_t pid() const { return child_.pid(); }

  void awaitEntered() {
    ASSERT_TRUE(testkit::awaitByte(entered_.get(), "a call to enter the probe's blocking code"));
  }
  void releaseOne() {
    char byte = 1;
    ASSERT_EQ(::write(release_.get(), &byte, 1), 1);
  }

 private:
  testkit::Child child_;
  sp<IBinder> object_;
  uint64_t hostId_ = 0;
  WireReference reference_;
  UniqueFd entered_;
  UniqueFd release_;
};

int32_t callEcho(const sp<IBinder>& object, int32_t value, int32_t* echoed) {
  Parcel data, reply;
  data.writeInt32(value);
  int32_t status = object->sendTransaction(ECHO_INT, data, &reply);
  *echoed = reply.readInt32();
  return status;
}

TEST(TransportTest, CallsAServiceInAnotherProcessAndAsksItsInterface) {
  ChildHost host;
  int32_t echoed = 0;
  EXPECT_EQ(callEcho(host.object(), -77, &echoed), STATUS_OK);
  EXPECT_EQ(echoed, -77);

  Parcel empty, reply;
  EXPECT_EQ(host.object()->sendTransaction(INTERFACE_NAME_QUERY_CODE, empty, &reply), STATUS_OK);
  EXPECT_EQ(reply.readString16(), String16(probe::INTERFACE));

  EXPECT_EQ(host.object()->sendTransaction(999, empty, &reply), STATUS_UNKNOWN_CODE);
  EXPECT_EQ(reply.dataSize(), 0u);

  // One parcel as both request and reply: the request goes out as written.
  Parcel both;
  both.writeInt32(31);
  EXPECT_EQ(host.object()->sendTransaction(ECHO_INT, both, &both), STATUS_OK);
  EXPECT_EQ(both.readInt32(), 31);
}

// The sockets of process `pid` (inherited ones included) as their inodes.
std::vector<std::string> socketsOf(pid_t pid) {
  std::vector<std::string> found;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:")) found.push_back(std::move(target));
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(TransportTest, OneThreadReusesOneConnectionPerHost) {
  ChildHost host;
  int32_t echoed = 0;
  ASSERT_EQ(callEcho(host.object(), -1, &echoed), STATUS_OK);
  const std::vector<std::string> afterOne = socketsOf(host.pid());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(callEcho(host.object(), i, &echoed), STATUS_OK);
  EXPECT_EQ(socketsOf(host.pid()), afterOne);
}

TEST(TransportTest, BusyHandlerDoesNotHoldUpOtherCallers) {
  ChildHost host;
  std::thread busy([&] {
    Parcel data, reply;
    EXPECT_EQ(host.object()->sendTransaction(WAIT_FOR_RELEASE, data, &reply), STATUS_OK);
  });
  host.awaitEntered();
  // The long call holds its connection; these go over another one.
  Parcel empty, reply;
  EXPECT_EQ(host.object()->sendTransaction(INTERFACE_NAME_QUERY_CODE, empty, &reply), STATUS_OK);
  EXPECT_EQ(reply.readString16(), String16(probe::INTERFACE));
  int32_t echoed = 0;
  EXPECT_EQ(callEcho(host.object(), 5, &echoed), STATUS_OK);
  host.releaseOne();
  busy.join();
}

TEST(TransportTest, PeerThatDiesDuringACallGivesPeerGone) {
  ChildHost host;
  std::atomic<int32_t> status{STATUS_OK};
  std::thread caller([&] {
    Parcel data, reply;
    status = host.object()->sendTransaction(HANG, data, &reply);
    EXPECT_EQ(reply.dataSize(), 0u);
  });
  host.awaitEntered();
  host.kill();
  caller.join();
  EXPECT_EQ(status.load(), STATUS_PEER_GONE);

  // Later calls fail the same way at once: nothing listens any more, and the
  // process is not killed by SIGPIPE on the way.
  int32_t echoed = 0;
  EXPECT_EQ(callEcho(host.object(), 1, &echoed), STATUS_PEER_GONE);
}

TEST(TransportTest, OversizedParcelsAreRefusedAndTheConnectionStaysUsable) {
  ChildHost host;
  Parcel tooLarge, reply;
  tooLarge.writeInt32(1);
  ASSERT_EQ(tooLarge.writeString16(String16(std::u16string(PARCEL_MAX_BYTES, u'x'))),
            STATUS_PARCEL_TOO_LARGE);
  EXPECT_EQ(host.object()->sendTransaction(ECHO_INT, tooLarge, &reply), STATUS_PARCEL_TOO_LARGE);

  Parcel empty;
  EXPECT_EQ(host.object()->sendTransaction(OVERSIZED_REPLY, empty, &reply),
            STATUS_PARCEL_TOO_LARGE);
  EXPECT_EQ(reply.dataSize(), 0u);

  int32_t echoed = 0;
  EXPECT_EQ(callEcho(host.object(), 9, &echoed), STATUS_OK);
  EXPECT_EQ(echoed, 9);
}

// Connects to the host's socket directly and sends `bytes`; true when the
// host then closed the connection.
bool hostDropsAfter(uint64_t hostId, const std::vector<uint8_t>& bytes) {
  std::string name = hostEndpointName(hostId);
  UniqueFd raw;
  if (connectUnix(name.data(), name.size(), true, &raw) != STATUS_OK) return false;
  if (!bytes.empty() && sendAll(raw.get(), bytes.data(), bytes.size()) != STATUS_OK) return false;
  ::shutdown(raw.get(), SHUT_WR);
  char byte;
  return ::recv(raw.get(), &byte, 1, 0) == 0;
}

// A header for object 1, code 1 (which is ECHO_INT), announcing `dataSize`
// bytes and `objects` references.
std::vector<uint8_t> header(uint32_t kind, uint32_t dataSize, uint32_t objects = 0) {
  static_assert(ECHO_INT == 1);
  return testkit::rawFrame({kind, 1, 1, 0, dataSize, objects});
}

TEST(TransportTest, HostileFramesDropOnlyTheirConnection) {
  ChildHost host;
  // One of each way to be dropped; the decoder's own refusals are in
  // frame_test.cc.
  std::vector<std::vector<uint8_t>> hostile = {
      {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'},
      header(FRAME_REPLY, 0),           // a reply sent to a host
      header(FRAME_TRANSACTION, 1000),  // data that never comes
      std::vector<uint8_t>(5, 0xff),    // half a header
  };
  // A frame whose object table points at bytes that are no reference.
  std::vector<uint8_t> badObject = header(FRAME_TRANSACTION, 20, 1);
  for (uint8_t byte : {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) {
    badObject.push_back(byte);
  }
  hostile.push_back(badObject);

  for (const std::vector<uint8_t>& bytes : hostile) {
    EXPECT_TRUE(hostDropsAfter(host.hostId(), bytes));
    int32_t echoed = 0;
    EXPECT_EQ(callEcho(host.object(), 3, &echoed), STATUS_OK);
  }
}

TEST(TransportTest, CallsSentBeforeTheLastOneWasAnsweredAreAnsweredInTheirTurn) {
  // The host reads a header with what follows it, and so may take a next
  // call with the first: it must still answer it, though the socket is then
  // empty. Many calls are more than one receive takes, and the rest wait in
  // the socket, where no new event will tell of them; calls of 256 bytes of
  // data fill a receive exactly, leaving nothing read ahead.
  ChildHost host;
  const std::string name = hostEndpointName(host.hostId());
  for (auto [count, dataBytes] : {std::pair{2, 4}, std::pair{200, 4}, std::pair{50, 256}}) {
    std::vector<uint8_t> calls;
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> call = header(FRAME_TRANSACTION, dataBytes);
      call.push_back(static_cast<uint8_t>(i));
      call.resize(call.size() + dataBytes - 1, 0);
      calls.insert(calls.end(), call.begin(), call.end());
    }
    UniqueFd raw;
    ASSERT_EQ(connectUnix(name.data(), name.size(), true, &raw, /*bounded=*/true), STATUS_OK);
    ASSERT_EQ(sendAll(raw.get(), calls.data(), calls.size()), STATUS_OK);
    for (int i = 0; i < count; ++i) {
      uint8_t reply[FRAME_HEADER_BYTES + 4];
      // A host that forgot what it read ahead, or what it left in the
      // socket, would never answer.
      ASSERT_EQ(receiveAll(raw.get(), reply, sizeof(reply), nullptr, Deadline::in(10000)),
                STATUS_OK)
          << "call " << i << " of " << count << " with " << dataBytes << " bytes";
      FrameHeader decoded;
      ASSERT_EQ(decodeFrameHeader(reply, PARCEL_MAX_BYTES, &decoded), STATUS_OK);
      EXPECT_EQ(decoded.kind, FRAME_REPLY);
      EXPECT_EQ(decoded.target, static_cast<uint32_t>(STATUS_OK));
      EXPECT_EQ(reply[FRAME_HEADER_BYTES], static_cast<uint8_t>(i));
    }
  }
}

TEST(TransportTest, LogLineIntoAClosedPipeDoesNotEndTheHost) {
  ChildHost host(/*brokenStandardError=*/true);
  // Dropping a malformed connection writes a log line to standard error.
  EXPECT_TRUE(hostDropsAfter(host.hostId(), {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'}));
  int32_t echoed = 0;
  EXPECT_EQ(callEcho(host.object(), 4, &echoed), STATUS_OK);
  EXPECT_EQ(echoed, 4);
}

TEST(TransportTest, IdleConnectionsToDeadHostsAreClosed) {
  ChildHost survivor;
  int32_t echoed = 0;
  ASSERT_EQ(callEcho(survivor.object(), 1, &echoed), STATUS_OK);
  // Each call leaves its connection idle in the pool; then the hosts die.
  const size_t before = testkit::openDescriptors();
  {
    std::vector<std::unique_ptr<ChildHost>> doomed;
    for (int i = 0; i < 70; ++i) {
      doomed.push_back(std::make_unique<ChildHost>());
      ASSERT_EQ(callEcho(doomed.back()->object(), i, &echoed), STATUS_OK);
    }
  }
  // Returning a connection to the full pool sweeps out the closed ones
  // (earlier tests' dead hosts too, hence at most as many as before).
  ASSERT_EQ(callEcho(survivor.object(), 2, &echoed), STATUS_OK);
  EXPECT_LE(testkit::openDescriptors(), before);
}

TEST(TransportTest, ServesManyConcurrentClients) {
  ChildHost host;
  constexpr int CLIENTS = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        int32_t echoed = 0;
        if (callEcho(host.object(), i * 100 + j, &echoed) != STATUS_OK || echoed != i * 100 + j) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
}

// A reference reaches its host only while the process that listens on the
// host's name runs as the uid that the reference carries: the same name
// bound by another user's process is a host that has gone.
TEST(TransportTest, AReferenceReachesOnlyAHostOfItsOwnersUid) {
  ChildHost host;
  Parcel data;
  Parcel reply;
  data.writeInt32(7);
  WireReference forged = host.reference();
  forged.ownerUid += 1;
  EXPECT_EQ(callHost(forged, ECHO_INT, data, &reply, 0, Deadline::never()), STATUS_PEER_GONE);
  EXPECT_EQ(reply.dataSize(), 0u);
  EXPECT_EQ(callHost(host.reference(), ECHO_INT, data, &reply, 0, Deadline::never()), STATUS_OK);
  EXPECT_EQ(reply.readInt32(), 7);
}

// A call made with a timeout gives up on a host that does not answer, and
// does not reuse the connection that still holds the unanswered request; a
// call without one waits, and ends as soon as the host is gone.
TEST(TransportTest, OnlyACallWithATimeoutGivesUpOnASilentHost) {
  ChildHost host;
  Parcel data;
  Parcel reply;
  CallOptions brief;
  brief.timeoutMs = 200;
  EXPECT_EQ(host.object()->sendTransaction(HANG, data, &reply, 0, brief), STATUS_TIMED_OUT);
  host.awaitEntered();
  data.writeInt32(3);
  // Bounded, so that one sent behind the unanswered request fails, but far
  // beyond what a new connection takes on a loaded machine.
  CallOptions ample;
  ample.timeoutMs = 10000;
  EXPECT_EQ(host.object()->sendTransaction(ECHO_INT, data, &reply, 0, ample), STATUS_OK);
  EXPECT_EQ(reply.readInt32(), 3);

  std::thread waiter([&] {
    Parcel empty;
    Parcel none;
    EXPECT_EQ(host.object()->sendTransaction(HANG, empty, &none), STATUS_PEER_GONE);
  });
  host.awaitEntered();
  host.kill();
  waiter.join();
}

// A thread's calls without a deadline leave its connection without the
// receive timeout; a call with a deadline farther than that timeout, made
// next on the same connection, must have it back to see its deadline pass.
TEST(TransportTest, ADeadlineBeyondTheSocketsWakeIsKeptAfterCallsWithoutOne) {
  ChildHost host;
  std::promise<void> echoed, proceed;
  std::promise<int32_t> outcome;
  std::thread caller([&] {
    int32_t value = 0;
    EXPECT_EQ(callEcho(host.object(), 5, &value), STATUS_OK);
    echoed.set_value();
    proceed.get_future().wait();
    CallOptions far;
    far.timeoutMs = SOCKET_WAKE_MS;  // not near enough for a poll() first
    Parcel empty;
    Parcel reply;
    outcome.set_value(host.object()->sendTransaction(HANG, empty, &reply, 0, far));
  });
  echoed.get_future().wait();
  const std::vector<std::string> before = socketsOf(host.pid());
  proceed.set_value();
  host.awaitEntered();
  // The call went over the connection of the call before it.
  EXPECT_EQ(socketsOf(host.pid()), before);
  std::future<int32_t> status = outcome.get_future();
  // A call that missed its deadline would wait for ever: ending the host
  // ends it, so that the test fails instead of hanging.
  if (status.wait_for(std::chrono::seconds(30)) != std::future_status::ready) host.kill();
  caller.join();
  EXPECT_EQ(status.get(), STATUS_TIMED_OUT);
}

}  // namespace
}  // namespace platform
