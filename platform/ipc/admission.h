// Admission: what the service manager's daemon and every host do to an
// accepted connection before and while they serve it, written once. Who the
// peer is (its kernel credentials, with a cap on its groups); what each uid
// may hold (a fixed share, a fair share of the total when many users meet,
// memory); the total with its reserve; the deadline of a connection stalled
// in the middle of a frame; and the spare descriptor given back when
// descriptors run out.
//
// It decides and its owner acts: it names the connections to close, and the
// daemon closes them at once, while a host shuts them down for the thread
// that serves them to close. Each side gives its own numbers (AdmissionRules)
// and reacts in its own way to a uid past its memory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "platform/credentials.h"

namespace platform {

// Supplementary groups that a peer may be in. Both sides judge a peer by all
// of its groups (a policy may name any of them), so one in more is refused
// rather than judged by some.
inline constexpr size_t MAX_PEER_GROUPS = 1024;

// The kernel's credentials of the peer of the accepted socket `fd`,
// supplementary groups included. STATUS_LIMIT_REACHED, with pid, uid and gid
// set, for a peer in more than `maxGroups` groups; a status from errno (and
// errno as the call left it) when they cannot be read.
[[nodiscard]] int32_t readPeerCredentials(int fd, Credentials* peer,
                                          size_t maxGroups = MAX_PEER_GROUPS);

// "10 seconds", or "300 ms" for a time that is not whole seconds: how the
// stall deadline reads in log lines.
std::string durationText(std::chrono::milliseconds time);

// One side's numbers.
struct AdmissionRules {
  // Connections in all. The last `reserved` of them are only for the
  // privileged uids.
  size_t total = 0;
  size_t reserved = 0;
  // Connections one uid may hold. At it, the uid's own connection idle
  // longest makes room for its new one. It stays a cap when the fair share
  // below is larger.
  size_t perUid = 0;
  // Bytes that one uid's connections may hold (frames arriving, replies
  // unread); the owner decides what passing it costs.
  size_t bytesPerUid = SIZE_MAX;
  // Connections of one uid that may be kept from eviction (setPinned()), so
  // that pins cannot take more than a uid's fair share away from others.
  size_t pinnedPerUid = SIZE_MAX;
  // How long a connection may stay in the middle of a frame.
  std::chrono::milliseconds stall{10000};
  // Uids that may use the reserve and whose connections are never taken to
  // make room for another uid's: root, and a host's own uid.
  std::vector<uid_t> privileged;
  // Whether perUid and bytesPerUid bind the privileged uids too (a host's
  // do; the daemon's root has only the totals).
  bool sharesBindPrivileged = true;
};

class Admission;
class AdmissionTicket;

namespace admission_detail {

// What one uid holds. Lives while the uid has a ticket.
struct UidBook {
  UidBook(uid_t owner, bool isPrivileged, bool boundByShares)
      : uid(owner), privileged(isPrivileged), bound(boundByShares) {}
  const uid_t uid;
  // May use the reserve, and is never taken for another uid.
  const bool privileged;
  // Held to the per-uid share and memory.
  const bool bound;
  // Memory charged by its connections' owners, without the lock.
  std::atomic<size_t> bytes{0};
  // Orders its connections by when they went idle: a counter on a line
  // that each call touches already, cheaper than reading a clock.
  std::atomic<uint64_t> idleStamps{0};
  // Under the lock: its tickets, how many of them count (not leaving), and
  // how many are pinned.
  std::vector<std::unique_ptr<AdmissionTicket>> members;
  size_t live = 0;
  size_t pinned = 0;
};

}  // namespace admission_detail

// One admitted connection's part of the admission, from Admission::admit()
// to Admission::release(). The one thread that serves the connection at a
// time marks it idle or busy and charges its memory without the lock.
class AdmissionTicket {
 public:
  uid_t uid() const { return book_->uid; }
  // What admit() was given to name the connection.
  uint64_t key() const { return key_; }

 private:
  friend class Admission;
  AdmissionTicket(uint64_t key, admission_detail::UidBook* book) : key_(key), book_(book) {}

  const uint64_t key_;
  admission_detail::UidBook* const book_;
  // When it last went idle (its uid's stamp); 0 while busy.
  std::atomic<uint64_t> idleSince_{0};
  // When its request began to arrive (its uid's stamp); 0 unless a request
  // is part-way in with nothing owed to its peer.
  std::atomic<uint64_t> arrivingSince_{0};
  // Whether a deadline is set, so that the owner takes the lock to clear
  // one only when there is one.
  std::atomic<bool> hasDeadline_{false};
  // Bytes charged to its uid; its owner's alone.
  size_t charged_ = 0;
  // Under the lock:
  bool leaving_ = false;
  bool pinned_ = false;
  size_t index_ = 0;  // in book_->members
  std::chrono::steady_clock::time_point deadline_;
};

// Why admit() refused.
enum class AdmissionRefusal {
  NONE,
  // The uid holds its fixed share, none of it idle.
  SHARE_BUSY,
  // The total (less the reserve, for an unprivileged uid) is reached, and
  // no connection may be taken for this one.
  TOTAL,
};

// Why admit() took a connection of another (or the same) uid.
enum class AdmissionEviction {
  NONE,
  // The newcomer's uid holds its fixed share: its own connection idle
  // longest goes.
  OWN_SHARE,
  // The total is reached and the newcomer holds less than its fair share:
  // the connection idle longest of the uid that holds the most goes, or,
  // when no uid above its fair share has one idle, the one whose request
  // began to arrive longest ago.
  FAIR_SHARE,
};

struct AdmissionDecision {
  // Null when refused.
  AdmissionTicket* ticket = nullptr;
  AdmissionRefusal refusal = AdmissionRefusal::NONE;
  // Connections that counted when it was decided.
  size_t open = 0;
  // The share that decided: the uid's fixed share, or the fair share.
  size_t share = 0;
  // A connection the caller must close, already out of the counts: its key
  // and uid.
  AdmissionEviction eviction = AdmissionEviction::NONE;
  uint64_t evictedKey = 0;
  uid_t evictedUid = 0;
};

struct AdmissionUse {
  uid_t uid = 0;
  size_t connections = 0;
  size_t bytes = 0;
};

// The admission of one listener's connections.
//
// Thread safety: its own mutex guards the uids' books, the tickets' lock-only
// fields, the deadlines and the spare; every member function takes it but
// those marked lock-free, which a connection's owner calls on the per-call
// path: markIdle(), markBusy(), idle(), charge(), allowance() and the test of
// clearDeadline(). The owner must not call into it while holding a lock that
// the alarm takes.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit Admission(Now now = Clock::now);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

  // From now on; connections already admitted stay.
  void setRules(AdmissionRules rules);
  // Called, under the lock, with the earliest deadline whenever it comes
  // before the one it was last called with (a host arms its timer).
  void setAlarm(std::function<void(Clock::time_point)> alarm);

  // Whether a new connection of `uid` may stay, named `key` in what comes
  // back. When the total is reached, a newcomer under its fair share (the
  // total less the reserve, divided among the unprivileged uids that hold
  // connections, the newcomer's included) takes the place of the idlest
  // connection of the uid that holds the most, or else of the next uid above
  // its fair share; with none of those idle, of the connections of those
  // uids that are receiving a request (markArriving()), the one whose
  // request began longest ago. Never taken: a privileged uid's connection,
  // one that is busy (a call, a reply queued) or one pinned.
  [[nodiscard]] AdmissionDecision admit(uid_t uid, uint64_t key);
  // Forgets a connection that its owner closes; `ticket` is gone after.
  void release(AdmissionTicket* ticket);
  // Takes a connection out of the counts now, ahead of its close (a host
  // dooms it): false when it was already out.
  bool leave(AdmissionTicket* ticket);

  // Lock-free. Idle: between frames, nothing queued, no call running; only
  // idle connections are evicted, the longest idle first. Marking idle is
  // sequentially consistent, as is idle(), so that an owner that marks its
  // connection idle and then reads a flag, and a thread that sets the flag
  // and then looks for idle connections, see one another.
  void markIdle(AdmissionTicket* ticket) {
    ticket->arrivingSince_.store(0, std::memory_order_relaxed);
    ticket->idleSince_.store(ticket->book_->idleStamps.fetch_add(1, std::memory_order_relaxed) + 1,
                             std::memory_order_seq_cst);
  }
  void markBusy(AdmissionTicket* ticket) {
    ticket->arrivingSince_.store(0, std::memory_order_relaxed);
    ticket->idleSince_.store(0, std::memory_order_relaxed);
  }
  // A request part-way in, no call running and no reply queued: closing it
  // costs its peer nothing that was done for it. A peer that sends each
  // request a byte at a time, just inside the stall deadline, would
  // otherwise look busy for ever and keep a newcomer under its fair share
  // out; so such a connection may be taken for the fair share, after every
  // idle one. Kept from its first call until the connection is marked idle
  // or busy, so that a request trickling in grows older.
  void markArriving(AdmissionTicket* ticket) {
    ticket->idleSince_.store(0, std::memory_order_relaxed);
    if (ticket->arrivingSince_.load(std::memory_order_relaxed) != 0) return;
    ticket->arrivingSince_.store(
        ticket->book_->idleStamps.fetch_add(1, std::memory_order_relaxed) + 1,
        std::memory_order_seq_cst);
  }
  bool idle(const AdmissionTicket* ticket) const {
    return ticket->idleSince_.load(std::memory_order_seq_cst) != 0;
  }
  // Keeps the connection from eviction, or lets it go again, and returns
  // whether it is kept after: false for a pin when the uid's pins are used
  // up (AdmissionRules::pinnedPerUid), and always false for a release.
  [[nodiscard]] bool setPinned(AdmissionTicket* ticket, bool pinned);

  // Lock-free. Sets what the connection holds in memory, charged to its
  // uid; released with the connection.
  void charge(AdmissionTicket* ticket, size_t held) {
    auto& bytes = ticket->book_->bytes;
    if (held > ticket->charged_) {
      bytes.fetch_add(held - ticket->charged_, std::memory_order_relaxed);
    } else if (held < ticket->charged_) {
      bytes.fetch_sub(ticket->charged_ - held, std::memory_order_relaxed);
    }
    ticket->charged_ = held;
  }
  // Lock-free. Bytes that the connection's uid may still take: 0 once it is
  // at or past its share.
  size_t allowance(const AdmissionTicket* ticket) const {
    if (!ticket->book_->bound) return SIZE_MAX;
    const size_t used = ticket->book_->bytes.load(std::memory_order_relaxed);
    const size_t limit = bytesPerUid_.load(std::memory_order_relaxed);
    return used < limit ? limit - used : 0;
  }
  bool overBudget(const AdmissionTicket* ticket) const {
    return ticket->book_->bound && ticket->book_->bytes.load(std::memory_order_relaxed) >
                                       bytesPerUid_.load(std::memory_order_relaxed);
  }
  // allowance() for a uid without a ticket at hand.
  size_t allowanceOf(uid_t uid);

  // Starts the stall deadline unless one runs already.
  void setDeadline(AdmissionTicket* ticket);
  void clearDeadline(AdmissionTicket* ticket) {
    if (ticket->hasDeadline_.load(std::memory_order_relaxed)) clearDeadlineSlow(ticket);
  }
  // Takes the connections whose deadline has passed out of the counts and
  // names them, for the caller to close.
  [[nodiscard]] std::vector<uint64_t> expire();
  // The earliest deadline, if any.
  std::optional<Clock::time_point> nextDeadline();

  // Connections that count, in all and per uid (privileged ones included).
  size_t open();
  std::vector<AdmissionUse> uses();

  // Connections that the process's descriptor limit leaves room for, with
  // some kept for its other needs: a total past it would run out of
  // descriptors before the reserve and the fair share could act. SIZE_MAX
  // without a limit.
  static size_t connectionsDescriptorsAllow();

  // Holds a spare descriptor for shed(); false when none can be had.
  bool keepSpare();
  // When accept() fails for want of descriptors: gives the spare back to
  // accept the connection that waits at `listener` and close it at once, so
  // that it does not wake the loop for ever, then takes the spare again.
  // Whether a connection was closed goes to *closedOne; returns whether the
  // spare is held again (without it the caller stops accepting until a
  // connection closes, and the next shed() tries to take it first).
  [[nodiscard]] bool shed(int listener, bool* closedOne);

 private:
  using UidBook = admission_detail::UidBook;

  bool privileged(uid_t uid) const;
  AdmissionTicket* idlestLocked(const UidBook& book, bool arriving = false) const;
  AdmissionTicket* fairVictimLocked(size_t fair) const;
  size_t fairShareLocked(const UidBook& newcomer) const;
  void leaveLocked(AdmissionTicket* ticket);
  void clearDeadlineSlow(AdmissionTicket* ticket);
  void eraseDeadlineLocked(AdmissionTicket* ticket);
  void armLocked();

  const Now now_;
  // Read without the lock by allowance(); written under it.
  std::atomic<size_t> bytesPerUid_{SIZE_MAX};

  std::mutex mutex_;
  AdmissionRules rules_;
  std::function<void(Clock::time_point)> alarm_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  std::unordered_map<uid_t, std::unique_ptr<UidBook>> books_;
  size_t open_ = 0;
  std::set<std::pair<Clock::time_point, AdmissionTicket*>> deadlines_;
  UniqueFd spare_;
};

}  // namespace platform
