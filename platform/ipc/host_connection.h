// HostConnection: one client connection as a host's event loop holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/admission.h"
#include "ipc/frame_stream.h"
#include "platform/credentials.h"
#include "platform/hosting.h"
#include "platform/limits.h"

namespace platform {

using HostClock = std::chrono::steady_clock;

// What an epoll event names: the host keeps a pointer to one of these in
// each watched descriptor's event data.
struct Watched {
  // TIMER is the admission's deadlines, BATCH_WAKE the call for a thread
  // to take events that were lent (event_batches.h).
  enum class Kind { LISTENER, TIMER, BATCH_WAKE, CONNECTION, DEATH_WATCH };
  explicit Watched(Kind k) : kind(k) {}
  const Kind kind;
};

struct HostConnection;

// Where a connection's epoll events point: kept for the host's life and used
// again for later connections, so that a thread that took an event just
// before its connection closed still points at live memory. Its `turn` says
// which thread serves the connection.
//
// Connections are watched edge-triggered, so no system call is needed
// between calls to watch a connection again. A thread that takes an event
// sets OWNED and AGAIN; when OWNED was set already, the thread that owns the
// turn serves the connection again before it gives the turn up, and the
// event is done. The owner reads and answers, then gives the turn up with a
// compare-and-swap from OWNED alone, which fails when an event came since
// it last looked, and then looks again. Other threads touch the connection
// only under the host's lock (to doom it, see below), never its reader or
// writer.
struct ConnectionSlot : Watched {
  static constexpr uint32_t OWNED = 1;
  static constexpr uint32_t AGAIN = 2;  // an event came while OWNED
  static constexpr uint32_t FREE = 4;   // no connection: OWNED stays set
  // An event told of the peer's end (EPOLLRDHUP, EPOLLHUP or EPOLLERR):
  // what a short receive leaves may be that end, which gives no new event.
  static constexpr uint32_t PEER_ENDED = 8;

  ConnectionSlot() : Watched(Kind::CONNECTION) {}

  std::atomic<uint32_t> turn{OWNED | FREE};
  // Set by the host under its lock while FREE, read by the turn's owner.
  HostConnection* connection = nullptr;
};

// Owned by the host; served by the thread that holds its slot's turn: the one
// that got its event, then the one that runs its call, which either serves
// it on or gives the turn up when its answer is out.
struct HostConnection {
  HostConnection(UniqueFd connection, Credentials credentials)
      : fd(std::move(connection)), peer(std::move(credentials)) {}

  UniqueFd fd;  // closed under the host's lock only
  const Credentials peer;
  // Its part of the host's admission: set at admission, released when it
  // closes. The turn's owner marks it idle or busy and charges its memory.
  AdmissionTicket* ticket = nullptr;
  FrameReader reader{PARCEL_MAX_BYTES, /*readAhead=*/true};
  FrameWriter writer;
  ConnectionSlot* slot = nullptr;  // set at admission, for the connection's life
  // The events its descriptor is watched for, changed by the turn's owner.
  uint32_t watching = 0;
  // Set by the turn's owner once an event told of the peer's end: reading
  // goes on until the end is read.
  bool peerEnded = false;

  // Under the host's lock:
  // Set when another thread decided to close it (a deadline, the admission
  // making room for another connection, the host stopping); that thread
  // shut the socket down, so its owner sees the end and closes it, logging
  // this reason.
  bool doomed = false;
  std::string doomReason;
  // Set to true when it closes, for ObjectHost::serveConnection().
  bool* closedFlag = nullptr;
};

// The host's numbers for the admission of its connections (`limits` as
// start() made them effective): root and the host's own uid share the
// reserve, and every uid, theirs too, is bound by the per-uid share and
// memory. A uid's death watches are kept from eviction up to a quarter of
// its share.
AdmissionRules hostAdmissionRules(const HostLimits& limits, uid_t owner);

// A connection kept to another host only to learn when it closes. Owned by
// the host's DeathWatches (death_watch.h), whose lock guards `fd`.
struct DeathWatch : Watched {
  DeathWatch(UniqueFd connection, const WireReference& watched, std::function<void()> callback)
      : Watched(Kind::DEATH_WATCH),
        fd(std::move(connection)),
        reference(watched),
        onDeath(std::move(callback)) {}

  UniqueFd fd;
  const WireReference reference;
  std::function<void()> onDeath;
};

}  // namespace platform
