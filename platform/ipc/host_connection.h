// HostConnection: one client connection as a host's event loop holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/frame_stream.h"
#include "platform/credentials.h"
#include "platform/limits.h"

namespace platform {

using HostClock = std::chrono::steady_clock;

// What an epoll event names: the host keeps a pointer to one of these in
// each watched descriptor's event data.
struct Watched {
  enum class Kind { LISTENER, TIMER, CONNECTION, DEATH_WATCH };
  explicit Watched(Kind k) : kind(k) {}
  const Kind kind;
};

struct UidShare;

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
  HostConnection(UniqueFd connection, Credentials credentials, UidShare* uidShare)
      : fd(std::move(connection)), peer(std::move(credentials)), share(uidShare) {}

  UniqueFd fd;  // closed under the host's lock only
  const Credentials peer;
  UidShare* const share;  // lives while the connection does
  FrameReader reader{PARCEL_MAX_BYTES, /*readAhead=*/true};
  FrameWriter writer;
  // Bytes charged to share->bytes for this connection's reader and writer.
  size_t charged = 0;
  ConnectionSlot* slot = nullptr;  // set at admission, for the connection's life
  // The events its descriptor is watched for, changed by the turn's owner.
  uint32_t watching = 0;
  // Set by the turn's owner once an event told of the peer's end: reading
  // goes on until the end is read.
  bool peerEnded = false;

  // When the connection was last left waiting between calls, as its uid's
  // share counts (UidShare::nextIdleStamp); 0 while a frame or a call is in
  // progress.
  std::atomic<int64_t> idleSince{0};

  // Under the host's lock:
  // When it must have moved on: set while a frame is part-way in or out.
  std::optional<HostClock::time_point> deadline;
  // Whether `deadline` is set, readable without the lock, so that the owner
  // takes the lock to clear a deadline only when there is one.
  std::atomic<bool> hasDeadline{false};
  // Set when another thread decided to close it (a deadline, its uid's
  // share, the host stopping); that thread shut the socket down, so its
  // owner sees the end and closes it, logging this reason.
  bool doomed = false;
  std::string doomReason;
  // Set to true when it closes, for ObjectHost::serveConnection().
  bool* closedFlag = nullptr;
};

}  // namespace platform

namespace platform {

// What one uid's connections hold at a host.
struct UidShare {
  explicit UidShare(uid_t owner) : uid(owner) {}
  const uid_t uid;
  // Under the host's lock: its connections, and how many of them are not
  // doomed (what counts against its share).
  std::vector<HostConnection*> members;
  size_t live = 0;
  // Frame and reply memory of its connections, charged by their owners.
  std::atomic<size_t> bytes{0};
  // Orders its connections by when they went idle, to find the one idle the
  // longest: a counter on a line that each call touches already, cheaper
  // than reading a clock.
  std::atomic<int64_t> idleStamps{0};
  int64_t nextIdleStamp() { return idleStamps.fetch_add(1, std::memory_order_relaxed) + 1; }
};

}  // namespace platform

namespace platform {

// A connection kept to another host only to learn when it closes; see
// ObjectHost::watchDeath().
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
