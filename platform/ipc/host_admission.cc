// The host's connections: who is admitted, what each uid may hold, and when
// a connection that stalls is closed.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ipc/io.h"
#include "ipc/log.h"
#include "ipc/object_host.h"
#include "platform/status.h"

namespace platform {
namespace {

// Accepts per wake-up of the listener, so that a flood of connections
// cannot keep a thread from serving the ones it has.
constexpr int ACCEPTS_PER_WAKEUP = 64;
// Refusals and malformed connections are logged once per spell per uid: a
// spell starts with the first one and lasts until LOG_SPELL passes without
// another line about that uid being logged. Past MAX_SPELLS uids with a
// spell on, the oldest are forgotten.
constexpr auto LOG_SPELL = std::chrono::seconds(60);
constexpr size_t MAX_SPELLS = 4096;

// The kernel's credentials of the peer when it connected.
int32_t readPeer(int fd, Credentials* peer) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) < 0) return statusFromErrno(errno);
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // ERANGE tells how much room the groups need.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size()) return statusFromErrno(errno);
    groups.resize(bytes / sizeof(gid_t));
  }
  peer->groups = std::move(groups);
  return STATUS_OK;
}

// The stamp that orders `c` among its uid's idle connections (the oldest is
// closed to make room), or 0 when it may not be closed: doomed already, or
// busy with a frame, a call or a reply not all out. Under the host's lock.
int64_t idleStamp(const HostConnection* c) {
  return c->doomed ? 0 : c->idleSince.load(std::memory_order_relaxed);
}

std::string stallText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

}  // namespace

void ObjectHost::logForUid(uid_t uid, const std::string& line) {
  const HostClock::time_point now = HostClock::now();
  {
    std::lock_guard lock(mutex_);
    auto [entry, added] = lastLogged_.try_emplace(uid, now);
    if (!added) {
      const bool inSpell = now - entry->second < LOG_SPELL;
      if (inSpell) return;
      entry->second = now;
    }
    if (lastLogged_.size() > MAX_SPELLS) {
      std::erase_if(lastLogged_,
                    [&](const auto& spell) { return now - spell.second >= LOG_SPELL; });
    }
  }
  logHostMessage(line + " (more like it from uid " + std::to_string(uid) +
                 " are not logged until a minute passes without one)");
}

void ObjectHost::acceptConnections() {
  for (int i = 0; i < ACCEPTS_PER_WAKEUP; ++i) {
    UniqueFd fd;
    int error = 0;
    {
      // Under the lock: a host that stops closes its listener.
      std::lock_guard lock(mutex_);
      if (!listener_.valid()) return;
      fd.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      error = errno;
    }
    if (fd.valid()) {
      admit(std::move(fd));
      continue;
    }
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    std::lock_guard lock(mutex_);
    if (!acceptFailing_) {
      logHostMessage(std::string("cannot accept connections: ") + std::strerror(error) +
                     "; refusing new ones until it can");
    }
    acceptFailing_ = true;
    // Out of descriptors: the spare is given back to accept and close the
    // connection that waits, instead of leaving it to wake us for ever.
    if ((error == EMFILE || error == ENFILE) && spare_.valid() && listener_.valid()) {
      spare_.reset();
      UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    return;
  }
}

void ObjectHost::admit(UniqueFd fd) {
  Credentials peer;
  if (readPeer(fd.get(), &peer) != STATUS_OK) return;
  const uid_t uid = peer.uid;
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    // Accepted just before the host began to stop, after which no
    // connection is looked at again: closed here, as the listener's backlog
    // is.
    if (stopping_.load(std::memory_order_relaxed)) return;
    if (acceptFailing_) {
      acceptFailing_ = false;
      logHostMessage("accepting connections again", LogPriority::INFO);
    }
    if (admitLocked(std::move(fd), std::move(peer), &refusal) != nullptr) return;
  }
  logForUid(uid, refusal);
}

HostConnection* ObjectHost::admitLocked(UniqueFd fd, Credentials peer, std::string* refusal) {
  const uid_t uid = peer.uid;
  const bool privileged = uid == ownerUid_ || uid == 0;
  const size_t open = privileged ? total_ : total_ - limits_.reservedConnections;
  std::unique_ptr<UidShare>& share = shares_[uid];
  if (!share) share = std::make_unique<UidShare>(uid);
  if (share->live >= perUid_) {
    // At its share: its own connection idle for the longest makes room.
    HostConnection* oldest = nullptr;
    int64_t oldestSince = 0;
    for (HostConnection* member : share->members) {
      const int64_t since = idleStamp(member);
      if (since != 0 && (oldest == nullptr || since < oldestSince)) {
        oldest = member;
        oldestSince = since;
      }
    }
    if (oldest == nullptr) {
      *refusal = "refused a connection of uid " + std::to_string(uid) + ": it holds its share of " +
                 std::to_string(perUid_) + " connections, none of them idle";
      if (share->members.empty()) shares_.erase(uid);
      return nullptr;
    }
    doomLocked(oldest, "closed to admit a newer connection of uid " + std::to_string(uid) +
                           ", at its share of " + std::to_string(perUid_));
  }
  if (liveConnections_ >= open) {
    *refusal = "refused a connection of uid " + std::to_string(uid) + ": " +
               std::to_string(liveConnections_) + " connections are open" +
               (privileged ? "" : ", and the rest are kept for root and the host's own uid");
    if (share->members.empty()) shares_.erase(uid);
    return nullptr;
  }
  auto owned = std::make_unique<HostConnection>(std::move(fd), std::move(peer), share.get());
  HostConnection* c = owned.get();
  c->idleSince.store(c->share->nextIdleStamp(), std::memory_order_relaxed);
  if (freeSlots_.empty()) {
    slots_.push_back(std::make_unique<ConnectionSlot>());
    freeSlots_.push_back(slots_.back().get());
  }
  ConnectionSlot* slot = freeSlots_.back();
  slot->connection = c;
  c->slot = slot;
  c->watching = EPOLLIN | EPOLLRDHUP;
  // The turn is ours until the connection is watched. A thread still
  // holding an event of the slot's last connection only marks it.
  slot->turn.store(ConnectionSlot::OWNED, std::memory_order_relaxed);
  epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLET, {.ptr = slot}};
  int watchError = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &event) == 0 ? 0 : errno;
  bool watched = watchError == 0;
  uint32_t turn = ConnectionSlot::OWNED;
  while (watched && !slot->turn.compare_exchange_strong(turn, 0, std::memory_order_acq_rel)) {
    // An event came while the turn was ours (what the client sent before
    // it was accepted, say): watched again, it comes back to a reader.
    turn = ConnectionSlot::OWNED;
    slot->turn.store(ConnectionSlot::OWNED, std::memory_order_relaxed);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c->fd.get(), &event) < 0) {
      watchError = errno;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
      watched = false;
    }
  }
  if (!watched) {
    *refusal = std::string("cannot watch a connection: ") + std::strerror(watchError);
    slot->connection = nullptr;
    slot->turn.store(ConnectionSlot::OWNED | ConnectionSlot::FREE, std::memory_order_relaxed);
    if (share->members.empty()) shares_.erase(uid);
    return nullptr;
  }
  freeSlots_.pop_back();
  share->members.push_back(c);
  ++share->live;
  ++liveConnections_;
  connections_.emplace(c, std::move(owned));
  return c;
}

size_t ObjectHost::idleConnections(uid_t uid) {
  std::lock_guard lock(mutex_);
  const auto share = shares_.find(uid);
  if (share == shares_.end()) return 0;
  const std::vector<HostConnection*>& members = share->second->members;
  return static_cast<size_t>(std::count_if(members.begin(), members.end(),
                                           [](HostConnection* c) { return idleStamp(c) != 0; }));
}

void ObjectHost::doomLocked(HostConnection* c, std::string why) {
  if (c->doomed) return;
  c->doomed = true;
  c->doomReason = std::move(why);
  --c->share->live;
  --liveConnections_;
  // Its owner, or the next thread to get its event, sees the end and closes
  // it; the descriptor is still ours, since closing takes the lock.
  ::shutdown(c->fd.get(), SHUT_RDWR);
}

void ObjectHost::closeConnection(HostConnection* c, const std::string& why) {
  std::string reason = why;
  const uid_t uid = c->share->uid;
  {
    std::lock_guard lock(mutex_);
    if (c->doomed) {
      reason = c->doomReason;
    } else {
      --c->share->live;
      --liveConnections_;
    }
    if (c->deadline) deadlines_.erase({*c->deadline, c});
    c->share->bytes.fetch_sub(c->charged, std::memory_order_relaxed);
    std::vector<HostConnection*>& members = c->share->members;
    members.erase(std::find(members.begin(), members.end(), c));
    if (members.empty()) shares_.erase(uid);
    if (c->closedFlag != nullptr) *c->closedFlag = true;
    closed_.notify_all();
    // Owned by this thread, which lets go of it for good: an event that
    // another thread took for it before the close finds it owned.
    ConnectionSlot* slot = c->slot;
    slot->connection = nullptr;
    slot->turn.store(ConnectionSlot::OWNED | ConnectionSlot::FREE, std::memory_order_release);
    freeSlots_.push_back(slot);
    // Destroyed under the lock, closing the descriptor, so that no other
    // thread shuts down a number that another connection has taken since.
    connections_.erase(c);
  }
  if (!reason.empty())
    logForUid(uid, "dropped a connection of uid " + std::to_string(uid) + ": " + reason);
}

void ObjectHost::setDeadline(HostConnection* c) {
  std::lock_guard lock(mutex_);
  if (c->deadline) return;
  c->deadline = HostClock::now() + std::chrono::milliseconds(limits_.stallTimeoutMs);
  c->hasDeadline.store(true, std::memory_order_relaxed);
  deadlines_.emplace(*c->deadline, c);
  armTimerLocked();
}

void ObjectHost::clearDeadline(HostConnection* c) {
  if (!c->hasDeadline.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  if (!c->deadline) return;
  deadlines_.erase({*c->deadline, c});
  c->deadline.reset();
  c->hasDeadline.store(false, std::memory_order_relaxed);
}

void ObjectHost::armTimerLocked() {
  if (deadlines_.empty() || deadlines_.begin()->first >= timerAt_) return;
  timerAt_ = deadlines_.begin()->first;
  const auto left = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(timerAt_ - HostClock::now()).count());
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(left / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(left % 1000000000);
  ::timerfd_settime(timer_.get(), 0, &when, nullptr);
}

void ObjectHost::expireDeadlines() {
  uint64_t expirations;
  // Several threads may wake for one expiry; the one that reads it acts.
  if (::read(timer_.get(), &expirations, sizeof(expirations)) < 0) return;
  std::lock_guard lock(mutex_);
  timerAt_ = HostClock::time_point::max();
  const HostClock::time_point now = HostClock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    HostConnection* c = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    c->deadline.reset();
    c->hasDeadline.store(false, std::memory_order_relaxed);
    doomLocked(c, "stalled in the middle of a frame for " + stallText(limits_.stallTimeoutMs));
  }
  armTimerLocked();
}

void ObjectHost::serveConnection(UniqueFd connection) {
  const int flags = ::fcntl(connection.get(), F_GETFL);
  Credentials peer;
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) < 0 ||
      readPeer(connection.get(), &peer) != STATUS_OK) {
    return;
  }
  bool closed = false;
  std::unique_lock lock(mutex_);
  std::string refusal;
  HostConnection* c = admitLocked(std::move(connection), std::move(peer), &refusal);
  if (c == nullptr) return;
  c->closedFlag = &closed;
  closed_.wait(lock, [&] { return closed; });
}

}  // namespace platform
