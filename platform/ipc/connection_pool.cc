#include "ipc/connection_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <utility>
#include <vector>

#include "base/wire_coding.h"
#include "ipc/call_context.h"
#include "ipc/frame.h"
#include "ipc/object_host.h"
#include "platform/limits.h"
#include "platform/status.h"
#include "platform/text_output.h"

namespace platform {

int32_t callOverConnection(int fd, uint32_t objectId, uint32_t code, const Parcel& data,
                           Parcel* reply, uint32_t flags, Deadline deadline, CallFailure* failure,
                           pid_t* answeredBy) {
  assert(reply != &data);
  reply->clear();
  *failure = CallFailure::NONE;
  // Refused before anything is sent, so the connection stays usable.
  if (int32_t sendable = checkSendable(data); sendable != STATUS_OK) return sendable;
  // What the caller wrote must be visible while the call waits.
  flushTextOutput();
  // On a hosting thread inside a call, the calls of its chain that come back
  // while it waits are run here (object_host.h).
  ObjectHost::ChainWait chainWait;
  int32_t status =
      sendFrame(fd, FRAME_TRANSACTION, objectId, code, flags, data, currentCallChain(), deadline);
  if (status != STATUS_OK) {
    // A host runs only whole frames, so a send that the peer's close cut
    // short delivered nothing; a send cut short by the deadline left half a
    // frame behind.
    *failure = status == STATUS_PEER_GONE ? CallFailure::NOT_DELIVERED : CallFailure::BROKEN;
    return status;
  }
  FrameHeader header;
  PeerEnd end = PeerEnd::NONE;
  status = chainWait.untilReadable(fd, deadline);
  if (status == STATUS_OK && answeredBy != nullptr)
    status = senderOfNextBytes(fd, deadline, answeredBy);
  if (status == STATUS_OK)
    status = receiveFrame(fd, PARCEL_MAX_BYTES, &header, reply, &end, deadline);
  if (status == STATUS_OK && header.kind != FRAME_REPLY) status = STATUS_BAD_PARCEL;
  if (status != STATUS_OK) {
    reply->clear();
    // A Unix socket closed with our request unread resets its peer; one that
    // read the request and then went closes in order (or resets mid-reply).
    *failure = end == PeerEnd::RESET_BEFORE_DATA ? CallFailure::NOT_DELIVERED : CallFailure::BROKEN;
    return status;
  }
  return static_cast<int32_t>(header.target);
}

namespace {

// Hosts that one thread keeps an idle connection to; the least recently used
// one is closed past this, so that a thread that talks to many short-lived
// hosts does not hold a connection to every dead one.
constexpr size_t MAX_HOSTS_PER_THREAD = 32;

std::atomic<uint64_t> forks{0};

void afterForkInChild() { forks.fetch_add(1, std::memory_order_relaxed); }

struct IdleConnection {
  WireReference host;  // hostId and ownerUid; the rest is unused
  uid_t uid;
  gid_t gid;
  uint64_t lastUse;
  UniqueFd fd;
  bool receiveWakes;  // see setReceiveWake()
};

// The calling thread's idle connections. No lock: only its thread uses it.
// An entry stays in place while its connection is in a call, empty, and
// takes the connection back after: a call then moves one descriptor each
// way and nothing else.
class ThreadConnections {
 public:
  ThreadConnections() : generation_(forkGeneration()) {}

  // The idle connection to `host` made for `uid` and `gid`, and whether its
  // receives wake; an invalid one when there is none. One made for other
  // credentials is closed.
  [[nodiscard]] UniqueFd take(const WireReference& host, uid_t uid, gid_t gid, bool* receiveWakes) {
    forgetIfForked();
    for (IdleConnection& entry : idle_) {
      if (entry.host.hostId != host.hostId || !entry.fd.valid()) continue;
      UniqueFd fd = std::move(entry.fd);
      if (entry.host.ownerUid != host.ownerUid || entry.uid != uid || entry.gid != gid) {
        return UniqueFd();
      }
      *receiveWakes = entry.receiveWakes;
      return fd;
    }
    return UniqueFd();
  }

  void give(const WireReference& host, uid_t uid, gid_t gid, UniqueFd fd, bool receiveWakes) {
    forgetIfForked();
    for (IdleConnection& entry : idle_) {
      if (entry.host.hostId != host.hostId || entry.fd.valid()) continue;
      entry.host = host;
      entry.uid = uid;
      entry.gid = gid;
      entry.lastUse = ++clock_;
      entry.fd = std::move(fd);
      entry.receiveWakes = receiveWakes;
      return;
    }
    if (idle_.size() >= MAX_HOSTS_PER_THREAD) closeThoseOfDeadHosts();
    if (idle_.size() >= MAX_HOSTS_PER_THREAD) {
      size_t oldest = 0;
      for (size_t i = 1; i < idle_.size(); ++i) {
        if (idle_[i].lastUse < idle_[oldest].lastUse) oldest = i;
      }
      idle_[oldest] = std::move(idle_.back());
      idle_.pop_back();
    }
    idle_.push_back(IdleConnection{host, uid, gid, ++clock_, std::move(fd), receiveWakes});
  }

 private:
  // After a fork the child's copies of the parent's connections are closed
  // unused: the parent may be in a call on them.
  void forgetIfForked() {
    const uint64_t now = forkGeneration();
    if (now == generation_) return;
    generation_ = now;
    idle_.clear();
  }

  // One poll() over every idle connection, only when the cache is full: a
  // host that has gone has closed its end.
  void closeThoseOfDeadHosts() {
    // Entries without a connection go first: their call failed, or is in
    // progress and gives its connection back to a new entry.
    std::erase_if(idle_, [](const IdleConnection& entry) { return !entry.fd.valid(); });
    std::vector<int> fds;
    fds.reserve(idle_.size());
    for (const IdleConnection& entry : idle_) fds.push_back(entry.fd.get());
    // From the last, so that moving the back entry down keeps the rest's
    // indexes.
    const std::vector<size_t> ended = endedPeers(fds);
    for (auto i = ended.rbegin(); i != ended.rend(); ++i) {
      idle_[*i] = std::move(idle_.back());
      idle_.pop_back();
    }
  }

  std::vector<IdleConnection> idle_;
  uint64_t generation_;
  uint64_t clock_ = 0;
};

ThreadConnections& threadConnections() {
  thread_local ThreadConnections connections;
  return connections;
}

}  // namespace

uint64_t forkGeneration() {
  // Registered once, the first time any thread asks.
  static const bool watching = ::pthread_atfork(nullptr, nullptr, afterForkInChild) == 0;
  (void)watching;
  return forks.load(std::memory_order_relaxed);
}

int32_t connectToHost(uint64_t hostId, uint32_t ownerUid, UniqueFd* connection, Deadline deadline) {
  const std::string name = hostEndpointName(hostId);
  UniqueFd fd;
  int32_t status =
      connectUnix(name.data(), name.size(), /*abstract=*/true, &fd, /*bounded=*/true, deadline);
  if (status != STATUS_OK) return status;
  Credentials listener;
  if ((status = peerProcess(fd.get(), &listener)) != STATUS_OK) return status;
  // Another user's process on the name of a host that died: to the holder
  // of the old reference, that host is gone.
  if (listener.uid != ownerUid) return STATUS_PEER_GONE;
  *connection = std::move(fd);
  return STATUS_OK;
}

int32_t callHost(const WireReference& reference, uint32_t code, const Parcel& data, Parcel* reply,
                 uint32_t flags, Deadline deadline, bool* answered) {
  assert(reply != &data);
  if (answered != nullptr) *answered = false;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  ThreadConnections& connections = threadConnections();
  bool receiveWakes = false;
  UniqueFd fd = connections.take(reference, uid, gid, &receiveWakes);
  bool reused = fd.valid();
  // Only a call with a deadline needs its receives to wake; most calls, and
  // every call of a loop that makes the same call, change nothing here.
  const bool wakesNeeded = !deadline.isNever();
  for (;;) {
    if (!fd.valid()) {
      if (int32_t status = connectToHost(reference.hostId, reference.ownerUid, &fd, deadline);
          status != STATUS_OK) {
        reply->clear();
        return status;
      }
      receiveWakes = true;
    }
    if (receiveWakes != wakesNeeded) {
      const int32_t status = setReceiveWake(fd.get(), wakesNeeded);
      // A wake that stays costs a timer, not the call.
      if (status != STATUS_OK && wakesNeeded) {
        reply->clear();
        return status;
      }
      if (status == STATUS_OK) receiveWakes = wakesNeeded;
    }
    CallFailure failure = CallFailure::NONE;
    const int32_t status = callOverConnection(fd.get(), reference.objectId, code, data, reply,
                                              flags, deadline, &failure);
    if (failure == CallFailure::NONE) {
      // NONE also covers a parcel refused before it was sent.
      if (answered != nullptr) *answered = checkSendable(data) == STATUS_OK;
      connections.give(reference, uid, gid, std::move(fd), receiveWakes);
      return status;
    }
    fd.reset();
    // The host had closed the idle connection (it trims the idle ones of a
    // user at its share); a fresh one is safe since nothing ran.
    if (failure == CallFailure::NOT_DELIVERED && reused) {
      reused = false;
      continue;
    }
    return status;
  }
}

}  // namespace platform
