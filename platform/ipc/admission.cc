/*
 * Decides which peer connections the daemon admits and tracks them per uid. admit() books each
 * connection as a ticket in its uid's UidBook, counting live connections, pinned ones and charged
 * bytes; when a uid is at its own share, or the pool is full, it picks an idle connection to
 * evict, whose key the caller must close. leave() and expire() only mark a ticket as leaving;
 * release() must follow to destroy it. A single mutex guards the books, the deadline set and the
 * alarm, and shed() with a spare descriptor lets the listener drain a pending connection when
 * descriptors run out.
 */
#include "ipc/admission.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>

#include "base/system_call.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace platform {
namespace {

// Groups asked for at first; most peers are in a few.
constexpr size_t FIRST_GROUPS = 64;

// A descriptor held only so that one can be given back when the process is at its descriptor
// limit; /dev/null costs nothing to keep open.
[[nodiscard]] UniqueFd openSpare() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

int32_t readPeerCredentials(int fd, Credentials* peer, size_t maxGroups) {
  if (const int32_t status = peerProcess(fd, peer); status != STATUS_OK) return status;
  // Never sized above maxGroups, so with maxGroups 0 a peer in any group ends at
  // STATUS_LIMIT_REACHED.
  std::vector<gid_t> groups(std::min(FIRST_GROUPS, maxGroups));
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // ERANGE tells how much room the groups need.
    const size_t needed = bytes / sizeof(gid_t);
    // An ERANGE that asks for no more room than the buffer already has would loop forever, so it
    // is treated as a plain failure.
    if (errno != ERANGE || needed <= groups.size()) return statusFromErrno(errno);
    if (needed > maxGroups) return STATUS_LIMIT_REACHED;
    groups.resize(needed);
  }
  peer->groups = std::move(groups);
  return STATUS_OK;
}

std::string durationText(std::chrono::milliseconds time) {
  const int64_t ms = time.count();
  // 5000 ms gives "5 seconds", 1500 ms gives "1500 ms", and 0 gives "0 seconds".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

Admission::Admission(Now now) : now_(std::move(now)) {}

Admission::~Admission() = default;

void Admission::setRules(AdmissionRules rules) {
  std::lock_guard lock(mutex_);
  // bytesPerUid is also kept in an atomic, written under the lock together with the rules.
  bytesPerUid_.store(rules.bytesPerUid, std::memory_order_relaxed);
  rules_ = std::move(rules);
}

void Admission::setAlarm(std::function<void(Clock::time_point)> alarm) {
  std::lock_guard lock(mutex_);
  alarm_ = std::move(alarm);
}

bool Admission::privileged(uid_t uid) const {
  return std::find(rules_.privileged.begin(), rules_.privileged.end(), uid) !=
         rules_.privileged.end();
}

AdmissionDecision Admission::admit(uid_t uid, uint64_t key) {
  std::lock_guard lock(mutex_);
  const bool isPrivileged = privileged(uid);
  std::unique_ptr<UidBook>& slot = books_[uid];
  if (!slot)
    slot =
        std::make_unique<UidBook>(uid, isPrivileged, !isPrivileged || rules_.sharesBindPrivileged);
  UidBook& book = *slot;
  AdmissionDecision decision;
  decision.open = open_;
  AdmissionTicket* victim = nullptr;
  // Here the total does not matter: the newcomer takes its own idlest connection's place, so open_
  // stays the same.
  if (book.bound && book.live >= rules_.perUid) {
    // Making room among its own connections leaves the total as it was.
    decision.share = rules_.perUid;
    victim = idlestLocked(book);
    decision.refusal = victim ? AdmissionRefusal::NONE : AdmissionRefusal::SHARE_BUSY;
    decision.eviction = victim ? AdmissionEviction::OWN_SHARE : AdmissionEviction::NONE;
  } else {
    // With total 100 and reserved 4, unprivileged uids are refused at 96 open connections, and
    // privileged ones only at 100; a reserve of total or more leaves a pool of 0.
    const size_t pool = rules_.total > rules_.reserved ? rules_.total - rules_.reserved : 0;
    if (open_ >= (isPrivileged ? rules_.total : pool)) {
      if (!isPrivileged) {
        decision.share = fairShareLocked(book);
        // Only a uid below its fair share may take a connection from a uid above it; a privileged
        // uid is never given a victim.
        if (book.live < decision.share) victim = fairVictimLocked(decision.share);
      }
      decision.refusal = victim ? AdmissionRefusal::NONE : AdmissionRefusal::TOTAL;
      decision.eviction = victim ? AdmissionEviction::FAIR_SHARE : AdmissionEviction::NONE;
    }
  }
  if (decision.refusal != AdmissionRefusal::NONE) {
    // Drops the book admit() made for this refusal, so a refused uid leaves no empty entry behind.
    if (book.members.empty()) books_.erase(uid);
    return decision;
  }
  if (victim != nullptr) {
    decision.evictedKey = victim->key_;
    decision.evictedUid = victim->uid();
    // The victim is only marked leaving; its ticket stays in its book until its owner calls
    // release() with it.
    leaveLocked(victim);
  }
  book.members.push_back(std::unique_ptr<AdmissionTicket>(new AdmissionTicket(key, &book)));
  AdmissionTicket* ticket = book.members.back().get();
  ticket->index_ = book.members.size() - 1;
  ++book.live;
  ++open_;
  // Nothing has come yet: it is idle, the newest of its uid's.
  markIdle(ticket);
  decision.ticket = ticket;
  return decision;
}

// The connection of `book` idle longest that may be taken, if any; or, with
// `arriving`, the one whose request began to arrive longest ago.
AdmissionTicket* Admission::idlestLocked(const UidBook& book, bool arriving) const {
  AdmissionTicket* idlest = nullptr;
  uint64_t since = 0;
  for (const std::unique_ptr<AdmissionTicket>& member : book.members) {
    const uint64_t stamp =
        (arriving ? member->arrivingSince_ : member->idleSince_).load(std::memory_order_seq_cst);
    // A stamp of 0 means not idle (or not arriving); ties keep the member that comes first.
    if (member->leaving_ || member->pinned_ || stamp == 0) continue;
    if (idlest == nullptr || stamp < since) {
      idlest = member.get();
      since = stamp;
    }
  }
  return idlest;
}

size_t Admission::fairShareLocked(const UidBook& newcomer) const {
  // The newcomer has a book with no live connections, which the loop skips, so it is counted here;
  // users is therefore never 0. With a pool of 96, three live users and a new one, the share is
  // 24.
  size_t users = newcomer.live == 0 ? 1 : 0;
  for (const auto& [uid, book] : books_) {
    if (!book->privileged && book->live > 0) ++users;
  }
  const size_t pool = rules_.total > rules_.reserved ? rules_.total - rules_.reserved : 0;
  return pool / users;
}

// Of the unprivileged uids above `fair`, from the one that holds the most
// down, the first one's idlest connection that may be taken; with none idle,
// the first one's connection receiving a request for longest.
AdmissionTicket* Admission::fairVictimLocked(size_t fair) const {
  std::vector<const UidBook*> above;
  for (const auto& [uid, book] : books_) {
    if (!book->privileged && book->live > fair) above.push_back(book.get());
  }
  std::sort(above.begin(), above.end(), [](const UidBook* a, const UidBook* b) {
    // Ties in connection count go to the lower uid, so the choice does not depend on the map's
    // order.
    return a->live != b->live ? a->live > b->live : a->uid < b->uid;
  });
  for (const bool arriving : {false, true}) {
    for (const UidBook* book : above) {
      if (AdmissionTicket* idlest = idlestLocked(*book, arriving)) return idlest;
    }
  }
  return nullptr;
}

void Admission::leaveLocked(AdmissionTicket* ticket) {
  // Idempotent: leave(), expire(), an eviction and release() may all reach the same ticket.
  if (ticket->leaving_) return;
  assert(ticket->book_->live > 0 && open_ > 0);
  ticket->leaving_ = true;
  --ticket->book_->live;
  --open_;
  // It is closing: its deadline has nothing left to end.
  eraseDeadlineLocked(ticket);
}

bool Admission::leave(AdmissionTicket* ticket) {
  std::lock_guard lock(mutex_);
  if (ticket->leaving_) return false;
  leaveLocked(ticket);
  return true;
}

void Admission::release(AdmissionTicket* ticket) {
  std::lock_guard lock(mutex_);
  leaveLocked(ticket);
  UidBook* book = ticket->book_;
  if (ticket->pinned_) --book->pinned;
  book->bytes.fetch_sub(ticket->charged_, std::memory_order_relaxed);
  const size_t index = ticket->index_;
  // Swap-and-pop keeps removal constant-time; the moved member's index is rewritten, which also
  // holds when the ticket was already the last one.
  std::swap(book->members[index], book->members.back());
  book->members[index]->index_ = index;
  book->members.pop_back();  // destroys the ticket
  // The ticket pointer is dangling from here on.
  if (book->members.empty()) books_.erase(book->uid);
}

bool Admission::setPinned(AdmissionTicket* ticket, bool pinned) {
  std::lock_guard lock(mutex_);
  // Returns the state the ticket ends in: false when pinning would pass pinnedPerUid.
  if (ticket->pinned_ == pinned) return pinned;
  UidBook& book = *ticket->book_;
  if (pinned && book.pinned >= rules_.pinnedPerUid) return false;
  assert(pinned || book.pinned > 0);
  ticket->pinned_ = pinned;
  pinned ? ++book.pinned : --book.pinned;
  return pinned;
}

size_t Admission::allowanceOf(uid_t uid) {
  std::lock_guard lock(mutex_);
  auto found = books_.find(uid);
  const bool bound = found != books_.end() ? found->second->bound
                                           : !privileged(uid) || rules_.sharesBindPrivileged;
  // SIZE_MAX means no byte limit applies to this uid.
  if (!bound) return SIZE_MAX;
  const size_t used = found != books_.end() ? found->second->bytes.load() : 0;
  return used < rules_.bytesPerUid ? rules_.bytesPerUid - used : 0;
}

void Admission::setDeadline(AdmissionTicket* ticket) {
  std::lock_guard lock(mutex_);
  // A ticket has at most one deadline at a time; a second setDeadline() keeps the first, and a
  // leaving ticket gets none.
  if (ticket->hasDeadline_.load(std::memory_order_relaxed) || ticket->leaving_) return;
  ticket->deadline_ = now_() + rules_.stall;
  ticket->hasDeadline_.store(true, std::memory_order_relaxed);
  deadlines_.emplace(ticket->deadline_, ticket);
  armLocked();
}

void Admission::clearDeadlineSlow(AdmissionTicket* ticket) {
  std::lock_guard lock(mutex_);
  eraseDeadlineLocked(ticket);
}

void Admission::eraseDeadlineLocked(AdmissionTicket* ticket) {
  if (!ticket->hasDeadline_.load(std::memory_order_relaxed)) return;
  deadlines_.erase({ticket->deadline_, ticket});
  ticket->hasDeadline_.store(false, std::memory_order_relaxed);
}

std::vector<uint64_t> Admission::expire() {
  std::lock_guard lock(mutex_);
  std::vector<uint64_t> expired;
  const Clock::time_point now = now_();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    AdmissionTicket* ticket = deadlines_.begin()->second;
    // A leaving ticket has no deadline (leaveLocked() erases it, setDeadline()
    // sets none), so each turn of this loop takes one out.
    assert(!ticket->leaving_);
    leaveLocked(ticket);
    expired.push_back(ticket->key_);
  }
  // Reset so that armLocked() announces the earliest remaining deadline even if it is later than
  // the one just passed.
  armedAt_ = Clock::time_point::max();
  armLocked();
  return expired;
}

void Admission::armLocked() {
  // The alarm is told only when the earliest deadline moves earlier than the one it already has;
  // it runs with the mutex held.
  if (deadlines_.empty() || deadlines_.begin()->first >= armedAt_) return;
  armedAt_ = deadlines_.begin()->first;
  if (alarm_) alarm_(armedAt_);
}

std::optional<Admission::Clock::time_point> Admission::nextDeadline() {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

size_t Admission::open() {
  std::lock_guard lock(mutex_);
  return open_;
}

std::vector<AdmissionUse> Admission::uses() {
  std::lock_guard lock(mutex_);
  std::vector<AdmissionUse> uses;
  for (const auto& [uid, book] : books_) {
    uses.push_back({uid, book->live, book->bytes.load(std::memory_order_relaxed)});
  }
  std::sort(uses.begin(), uses.end(),
            [](const AdmissionUse& a, const AdmissionUse& b) { return a.uid < b.uid; });
  return uses;
}

size_t Admission::connectionsDescriptorsAllow() {
  constexpr rlim_t DESCRIPTORS_KEPT = 64;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // Keeps 64 descriptors for other uses: a limit of 1024 allows 960 connections, while a limit of
  // 100, at most 128, allows half, 50.
  return static_cast<size_t>(files.rlim_cur > 2 * DESCRIPTORS_KEPT
                                 ? files.rlim_cur - DESCRIPTORS_KEPT
                                 : files.rlim_cur / 2);
}

bool Admission::keepSpare() {
  std::lock_guard lock(mutex_);
  if (!spare_.valid()) spare_ = openSpare();
  return spare_.valid();
}

// Returns whether the spare is held again afterwards; *closedOne tells whether a pending
// connection was accepted and closed to clear the listener.
bool Admission::shed(int listener, bool* closedOne) {
  std::lock_guard lock(mutex_);
  *closedOne = false;
  // A connection closed since the spare was lost may have left room for it.
  if (!spare_.valid()) spare_ = openSpare();
  if (!spare_.valid()) return false;
  // Given back first: it is the descriptor that accept() needs.
  spare_.reset();
  UniqueFd waiting(
      retryInterrupted([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
  *closedOne = waiting.valid();
  // Closed at once: the point is to take it off the backlog, not to serve it.
  waiting.reset();
  spare_ = openSpare();
  return spare_.valid();
}

}  // namespace platform
