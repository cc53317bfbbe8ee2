// ObjectHost: this process's side of hosting services.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/never_destroyed.h"
#include "base/unique_fd.h"
#include "ipc/call_context.h"
#include "ipc/fair_queue.h"
#include "ipc/frame.h"
#include "ipc/host_connection.h"
#include "platform/hosting.h"
#include "platform/local_service.h"
#include "platform/service_manager.h"
#include "platform/status.h"

namespace platform {

// Started the first time one of the process's services is written into a
// parcel. It picks a random host id, listens on the abstract socket that the
// id names, and serves every connection from one epoll set on a fixed set of
// threads (hosting.h tells the design and the limits). A connection that
// sends anything malformed is closed; no other connection notices.
//
// Published services are held until the process exits. The host itself is
// never destroyed, because its threads may still run while exit() destroys
// statics.
class ObjectHost {
 public:
  // The process's host, started on first use; null with *status set when it
  // cannot listen.
  static ObjectHost* instance(int32_t* status);
  // The host if it has been started, else null; never starts it.
  static ObjectHost* ifStarted();
  // Sets the limits that instance() will start with: false once started.
  static bool setLimits(const HostLimits& limits);
  // The limits in force, or the ones it would start with.
  static HostLimits limits();

  uint64_t hostId() const { return hostId_; }
  // The effective uid under which the host listens, which its references
  // carry and its clients check.
  uint32_t ownerUid() const { return ownerUid_; }

  // The object id under which `service` is reachable, publishing it if new.
  uint32_t publish(const sp<LocalService>& service);
  // The published service with that id, or null. Takes no lock.
  sp<LocalService> find(uint32_t objectId) const { return sp<LocalService>(published(objectId)); }
  // The same without a reference of its own: published services are held
  // until exit, so the pointer stays good.
  LocalService* published(uint32_t objectId) const;

  // Remembers that `name` was registered for one of our services through
  // `manager`, to give it up when hosting stops.
  void noteRegistration(const sp<ServiceManager>& manager, const String16& name);

  // Asks the process's host to stop, whether it has started or not; see
  // stopServing() in hosting.h. Returns at once.
  static void requestStop();
  // Waits until a requested stop is done.
  static void awaitStop();

  // Runs `onDeath` on a hosting thread once the host that `reference` names
  // is gone; see notifyWhenDead() in hosting.h.
  int32_t watchDeath(const WireReference& reference, std::function<void()> onDeath);

  class ChainWait;

  // Serves `connection` as if it had been accepted (with the credentials of
  // its peer) and returns once it is closed: the client closed, sent
  // something malformed or stopped taking replies. Tests and fuzzers call it
  // on one end of a socketpair to serve bytes of their choosing.
  void serveConnection(UniqueFd connection);
  // How many of `uid`'s connections admission counts as idle, the ones it may
  // close to admit a newer connection of that uid. A connection goes idle
  // only once its reply is all out, a moment after its client may have read
  // it, so tests that need one idle ask here rather than guess.
  size_t idleConnections(uid_t uid);

 private:
  template <typename T>
  friend class NeverDestroyed;

  struct Call {
    HostConnection* connection = nullptr;
    FrameHeader header;
    Parcel data;
  };

  // A thread of this process that waits for the reply to a call it made
  // while running a call of chain `chain`; see ChainWait.
  struct Waiter {
    uint64_t chain = 0;
    int wakeFd = -1;
    // Under mutex_. A vector, which costs nothing while empty, as it is on
    // almost every call: a deque would allocate for each.
    std::vector<Call> inbox;
  };

  ObjectHost() = default;
  // Twice the CPUs, at least 4 (hosting.h says why).
  static size_t defaultHandlerThreads();
  int32_t start(const HostLimits& limits);
  void workerLoop();

  // host_turns.cc: a connection's turn.
  void onConnectionEvent(ConnectionSlot* slot, uint32_t events);
  // Holding the connection's turn: reads and answers its calls until it
  // waits for more, or its call waits for a handler slot or a chain.
  void serveTurn(HostConnection* c);
  // Holding the turn: clears AGAIN, keeping what the events told.
  void takeNews(HostConnection* c);
  // True when the answer is out, whole or kept to send: the connection's
  // turn is still this thread's. False when it closed.
  bool sendReply(HostConnection* c, int32_t status, const Parcel& reply);
  // Between calls, holding the turn: gives it up, watching for what the
  // connection waits for. False when an event came meanwhile, or, for a
  // thread that `reads` the connection, when the socket may hold what gives
  // no new event: the turn is still this thread's, and the connection must
  // be read again.
  bool finishTurn(HostConnection* c, bool reads);
  // Watches for `events` (once more, with `watchAgain`, so that what is
  // ready gives an event) and gives the turn up unless an event came.
  bool endTurn(HostConnection* c, uint32_t events, bool watchAgain);
  // finishTurn() for a thread that does not read the connection (it ran a
  // queued call, or a call of its chain): an event that came meanwhile goes
  // back to the loop.
  void handBack(HostConnection* c);
  // Runs a call that another thread read, then hands its connection back.
  void runAndHandBack(Call& call);
  // Holding the turn: watches the connection for `events`, closing it when
  // that fails (false).
  bool watch(HostConnection* c, uint32_t events);

  // object_host.cc: calls.
  // Runs a call that this thread read, or queues it: true when it ran here
  // and its answer is out, the connection's turn still this thread's.
  bool submit(Call call);
  // Takes a handler slot if one is free.
  bool claimSlot();
  // Holding a slot: runs queued calls until none is left, then frees it.
  void runQueued();
  // The oldest queued call of the uid whose turn it is, if any.
  bool popQueued(Call* call);
  // As sendReply().
  bool runCall(Call& call);
  // Charges the connection's reader and writer memory to its uid's share.
  void charge(HostConnection* c);

  // host_stopping.cc and death_watch.cc.
  void stopServing();
  void onDeathWatchEvent(DeathWatch* watch);

  // host_admission.cc: connections, shares and deadlines.
  void acceptConnections();
  void admit(UniqueFd fd);
  HostConnection* admitLocked(UniqueFd fd, Credentials peer, std::string* refusal);
  void doomLocked(HostConnection* c, std::string why);
  void closeConnection(HostConnection* c, const std::string& why);
  void setDeadline(HostConnection* c);
  void clearDeadline(HostConnection* c);
  void expireDeadlines();
  void armTimerLocked();
  // Logs `line` about `uid` unless a line about it went out in the last
  // LOG_SPELL (see host_admission.cc).
  void logForUid(uid_t uid, const std::string& line);

  HostLimits limits_;
  size_t perUid_ = 0;
  size_t total_ = 0;
  uint64_t hostId_ = 0;
  uint32_t ownerUid_ = 0;
  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd timer_;
  // Given back to accept() and close a connection when descriptors run out.
  UniqueFd spare_;
  Watched listenerWatch_{Watched::Kind::LISTENER};
  Watched timerWatch_{Watched::Kind::TIMER};

  // Published services by id, in fixed chunks that are never moved or
  // freed, so that find() needs no lock.
  static constexpr size_t CHUNK_SERVICES = 256;
  static constexpr size_t MAX_CHUNKS = 4096;
  using Chunk = std::array<std::atomic<LocalService*>, CHUNK_SERVICES>;
  std::array<std::atomic<Chunk*>, MAX_CHUNKS> chunks_{};

  // Guards what follows.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Chunk>> ownedChunks_;
  std::vector<sp<LocalService>> published_;
  std::unordered_map<const LocalService*, uint32_t> idOf_;
  std::unordered_map<HostConnection*, std::unique_ptr<HostConnection>> connections_;
  // Every slot ever made (as many as connections were ever open at once),
  // and those without a connection.
  std::vector<std::unique_ptr<ConnectionSlot>> slots_;
  std::vector<ConnectionSlot*> freeSlots_;
  std::unordered_map<uid_t, std::unique_ptr<UidShare>> shares_;
  size_t liveConnections_ = 0;
  std::set<std::pair<HostClock::time_point, HostConnection*>> deadlines_;
  HostClock::time_point timerAt_ = HostClock::time_point::max();
  FairQueue<Call> queue_;
  // The innermost waiter of each chain that has one.
  std::unordered_map<uint64_t, Waiter*> waiters_;
  // Changed under the lock, read without it, so that a call finds a free
  // slot, an empty queue and no waiter without taking the lock: its size,
  // and that of waiters_.
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> chainWaiters_{0};
  // Handler slots taken, claimed and given back without the lock.
  std::atomic<size_t> running_{0};
  std::unordered_map<uid_t, HostClock::time_point> lastLogged_;
  bool acceptFailing_ = false;
  // serveConnection() and stopping wait here for connections to close.
  std::condition_variable closed_;
  // Set once, under the lock; read without it where a call ends.
  std::atomic<bool> stopping_{false};
  // Guards registrations_, apart from mutex_ because stopping holds it while
  // it calls the service manager.
  std::mutex registrationsMutex_;
  std::vector<std::pair<sp<ServiceManager>, String16>> registrations_;
  std::unordered_map<DeathWatch*, std::unique_ptr<DeathWatch>> deathWatches_;
};

// Made by a thread before it sends a call to another process and kept until
// the reply has come. When the thread is running a call of this process's
// host, a call of the same chain that comes back to the host meanwhile (the
// other process calling back, directly or through others), or that comes
// late, after the reply or the deadline but before the wait ends, is run on
// this thread, with its own caller's credentials for its duration, instead of
// waiting for a handler thread that may never come: with every handler busy,
// a pool of one among them, the two processes would wait for each other for
// ever. Outside a hosted call it does nothing.
class ObjectHost::ChainWait {
 public:
  // Outside a hosted call, the case of every call a mere client makes, each
  // step is one test.
  ChainWait() {
    if (currentCallChain() != 0) enter();
  }
  ~ChainWait() {
    if (host_ != nullptr) leave();
  }
  ChainWait(const ChainWait&) = delete;
  ChainWait& operator=(const ChainWait&) = delete;

  // Waits until `fd` can be read (the reply, or the peer's end), running the
  // chain's calls that arrive meanwhile: STATUS_TIMED_OUT past `deadline`.
  int32_t untilReadable(int fd, Deadline deadline) {
    return host_ == nullptr ? STATUS_OK : serveUntilReadable(fd, deadline);
  }

 private:
  void enter();
  void leave();
  int32_t serveUntilReadable(int fd, Deadline deadline);

  ObjectHost* host_ = nullptr;
  Waiter self_;
  Waiter* outer_ = nullptr;
};

}  // namespace platform
