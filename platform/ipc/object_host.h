// ObjectHost: this process's side of hosting services: the event loop and
// the turns of its connections.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/never_destroyed.h"
#include "base/unique_fd.h"
#include "ipc/call_context.h"
#include "ipc/death_watch.h"
#include "ipc/event_batches.h"
#include "ipc/frame.h"
#include "ipc/handler_pool.h"
#include "ipc/host_connection.h"
#include "ipc/registered_names.h"
#include "ipc/service_table.h"
#include "ipc/uid_log_rate.h"
#include "platform/hosting.h"
#include "platform/local_service.h"
#include "platform/service_manager.h"
#include "platform/status.h"

namespace platform {

// A call read from a connection, on its way to a handler slot.
struct HostCall {
  HostConnection* connection = nullptr;
  FrameHeader header;
  Parcel data;
};

// Started the first time one of the process's services is written into a
// parcel. It picks a random host id, listens on the abstract socket that the
// id names, and serves every connection from one epoll set on a fixed set of
// threads, of which a few at a time take their events in batches
// (event_batches.h; hosting.h tells the design and the limits). A
// connection that sends anything malformed is closed; no other connection
// notices.
//
// Published services are held until the process exits. The host itself is
// never destroyed, because its threads may still run while exit() destroys
// statics.
//
// It composes owners of their own state, each with its own lock: the
// published services (ServiceTable), the handler slots and the calls that
// wait for them (HandlerPool), the death watches and the registered names.
// None of their locks is held while another lock of the host is taken.
class ObjectHost : private HandlerPool<HostCall>::Runner {
 public:
  // The process's host, started on first use; null with *status set when it
  // cannot listen.
  [[nodiscard]] static ObjectHost* instance(int32_t* status);
  // The host if it has been started, else null; never starts it.
  static ObjectHost* ifStarted();
  // Sets the limits that instance() will start with: false once started.
  [[nodiscard]] static bool setLimits(const HostLimits& limits);
  // The limits in force, or the ones it would start with.
  static HostLimits limits();

  uint64_t hostId() const { return hostId_; }
  // The effective uid under which the host listens, which its references
  // carry and its clients check.
  uint32_t ownerUid() const { return ownerUid_; }

  // The object id under which `service` is reachable, publishing it if new.
  uint32_t publish(const sp<LocalService>& service) { return services_.publish(service); }
  // The published service with that id, or null. Takes no lock.
  sp<LocalService> find(uint32_t objectId) const { return services_.find(objectId); }

  // Remembers that `name` was registered for one of our services through
  // `manager`, to give it up when hosting stops.
  void noteRegistration(const sp<ServiceManager>& manager, const String16& name) {
    names_.note(manager, name);
  }

  // Asks the process's host to stop, whether it has started or not; see
  // stopServing() in hosting.h. Returns at once.
  static void requestStop();
  // Waits until a requested stop is done.
  static void awaitStop();

  // Runs `onDeath` on a hosting thread once the host that `reference` names
  // is gone; see notifyWhenDead() in hosting.h.
  [[nodiscard]] int32_t watchDeath(const WireReference& reference, std::function<void()> onDeath);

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

  ObjectHost() = default;
  // Twice the CPUs, at least 4 (hosting.h says why).
  static size_t defaultHandlerThreads();
  // How many threads serve at once: half the CPUs this process may run on.
  static size_t servingSeats();
  [[nodiscard]] int32_t start(const HostLimits& limits);
  // A hosting thread: takes batches of events and serves each in turn.
  void workerLoop(EventBatches::Batch* batch);
  void onEvent(const epoll_event& event);
  // Lends what is left of the calling thread's batch and gives its seat up,
  // if it is a hosting thread, before it waits for another process.
  void lendRestAndSeat();

  // host_turns.cc: a connection's turn.
  void onConnectionEvent(ConnectionSlot* slot, uint32_t events);
  // Holding the connection's turn: reads and answers its calls until it
  // waits for more, or its call waits for a handler slot or a chain.
  void serveTurn(HostConnection* c);
  // Holding the turn: clears AGAIN, keeping what the events told.
  void takeNews(HostConnection* c);
  // True when the answer is out, whole or kept to send: the connection's
  // turn is still this thread's. False when it closed.
  [[nodiscard]] bool sendReply(HostConnection* c, int32_t status, const Parcel& reply);
  // Between calls, holding the turn: gives it up, watching for what the
  // connection waits for. False when an event came meanwhile, or, for a
  // thread that `reads` the connection, when the socket may hold what gives
  // no new event: the turn is still this thread's, and the connection must
  // be read again.
  [[nodiscard]] bool finishTurn(HostConnection* c, bool reads);
  // Watches for `events` (once more, with `watchAgain`, so that what is
  // ready gives an event) and gives the turn up unless an event came.
  [[nodiscard]] bool endTurn(HostConnection* c, uint32_t events, bool watchAgain);
  // finishTurn() for a thread that does not read the connection (it ran a
  // queued call, or a call of its chain): an event that came meanwhile goes
  // back to the loop.
  void handBack(HostConnection* c);
  void handBack(HostCall& call) override { handBack(call.connection); }
  // Holding the turn: watches the connection for `events`, closing it when
  // that fails (false).
  [[nodiscard]] bool watch(HostConnection* c, uint32_t events);

  // object_host.cc: calls.
  // Runs a call on this thread, holding its connection's turn: as
  // sendReply().
  [[nodiscard]] bool runCall(HostCall& call) override;
  // Charges the connection's reader and writer memory to its uid's share.
  void charge(HostConnection* c);

  // host_stopping.cc.
  void stopServing();

  // host_admission.cc: connections as the admission decides.
  void acceptConnections();
  void admit(UniqueFd fd);
  HostConnection* admitLocked(UniqueFd fd, Credentials peer, std::string* refusal);
  void doomLocked(HostConnection* c, std::string why);
  void closeConnection(HostConnection* c, const std::string& why);
  void expireDeadlines();
  // Arms the timer for the admission's earliest deadline.
  void armTimer(HostClock::time_point at);
  // Logs `line` about `uid` unless its rate is used up (see logRate_).
  void logForUid(uid_t uid, const std::string& line);

  // Which lock guards what. Set by start() before the threads start, and
  // read without a lock: limits_, hostId_, ownerUid_, epoll_, timer_ and
  // the three Watched. Under mutex_: listener_ (closed when the host stops),
  // the members from connections_ to closed_, the
  // HostConnection members that host_connection.h puts under the host's
  // lock, and a ConnectionSlot's `connection` while the slot is FREE;
  // stopping_ is set once under it, and read without it where a call ends.
  // The owners admission_, logRate_, batches_, services_, pool_,
  // deathWatches_ and names_ guard themselves.
  HostLimits limits_;
  uint64_t hostId_ = 0;
  uint32_t ownerUid_ = 0;
  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd timer_;
  // Who is admitted, each uid's shares and memory, the stall deadlines and
  // the spare descriptor, under its own lock, which is taken after mutex_
  // when both are.
  Admission admission_;
  // Refusals and dropped connections are logged at most once a minute per
  // uid: a line, then none until a minute has passed since it.
  UidLogRate logRate_{1};
  Watched listenerWatch_{Watched::Kind::LISTENER};
  Watched timerWatch_{Watched::Kind::TIMER};
  Watched batchWakeWatch_{Watched::Kind::BATCH_WAKE};
  // Each thread's batch of events, the seats of the threads that wait for
  // events, and the watch that hands on the batch and the seat of a thread
  // that is held up.
  EventBatches batches_;

  ServiceTable services_;
  HandlerPool<HostCall> pool_{*this};
  DeathWatches deathWatches_;
  RegisteredNames names_;

  std::mutex mutex_;
  std::unordered_map<HostConnection*, std::unique_ptr<HostConnection>> connections_;
  // Every slot ever made (as many as connections were ever open at once),
  // and those without a connection.
  std::vector<std::unique_ptr<ConnectionSlot>> slots_;
  std::vector<ConnectionSlot*> freeSlots_;
  bool acceptFailing_ = false;
  // serveConnection() and stopping wait here for connections to close.
  std::condition_variable closed_;
  // Set once, under the lock; read without it where a call ends.
  std::atomic<bool> stopping_{false};
};

// Made by a thread before it sends a call to another process and kept until
// the reply has come: inside a call of this process's host, the calls of its
// chain that come back meanwhile run on this thread, each with its own
// caller's credentials for its duration (HandlerPool::ChainWait), and what
// is left of the thread's batch of events goes to other threads, since the
// reply may be long in coming. Outside a hosted call, the case of every call
// a mere client makes, it does nothing and costs one test.
class ObjectHost::ChainWait {
 public:
  ChainWait() {
    if (currentCallChain() != 0) enter();
  }
  ChainWait(const ChainWait&) = delete;
  ChainWait& operator=(const ChainWait&) = delete;

  // Waits until `fd` can be read (the reply, or the peer's end), running the
  // chain's calls that arrive meanwhile: STATUS_TIMED_OUT past `deadline`.
  [[nodiscard]] int32_t untilReadable(int fd, Deadline deadline) {
    return wait_ ? wait_->untilReadable(fd, deadline) : STATUS_OK;
  }

 private:
  void enter();

  std::optional<HandlerPool<HostCall>::ChainWait> wait_;
};

}  // namespace platform
