// The host's connections as its admission (ipc/admission.h) decides: who is
// admitted, which connections close to make room or for stalling, and the
// lines logged about them.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>

#include "base/system_call.h"
#include "ipc/log.h"
#include "ipc/object_host.h"
#include "platform/status.h"

namespace platform {
namespace {

// Accepts per wake-up of the listener, so that a flood of connections
// cannot keep a thread from serving the ones it has.
constexpr int ACCEPTS_PER_WAKEUP = 64;

uint64_t keyOf(const HostConnection* c) { return reinterpret_cast<uintptr_t>(c); }

HostConnection* connectionOf(uint64_t key) {
  return reinterpret_cast<HostConnection*>(static_cast<uintptr_t>(key));
}

}  // namespace

AdmissionRules hostAdmissionRules(const HostLimits& limits, uid_t owner) {
  AdmissionRules rules;
  rules.total = limits.maxConnections;
  rules.reserved = limits.reservedConnections;
  rules.perUid = limits.connectionsPerUid;
  rules.bytesPerUid = limits.bytesPerUid;
  rules.pinnedPerUid = std::max<size_t>(1, limits.connectionsPerUid / 4);
  rules.stall = std::chrono::milliseconds(limits.stallTimeoutMs);
  rules.privileged = {0, owner};
  rules.sharesBindPrivileged = true;
  return rules;
}

void ObjectHost::logForUid(uid_t uid, const std::string& line) {
  size_t heldBack = 0;
  if (!logRate_.take(uid, HostClock::now(), &heldBack)) return;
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
      fd.reset(retryInterrupted([&] {
        return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      }));
      error = errno;
    }
    if (fd.valid()) {
      admit(std::move(fd));
      continue;
    }
    if (error == ECONNABORTED || error == EPROTO) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    std::lock_guard lock(mutex_);
    if (!acceptFailing_) {
      logHostMessage("cannot accept connections: " + errnoText(error) +
                     "; refusing new ones until it can");
    }
    acceptFailing_ = true;
    // Out of descriptors: the spare is given back to accept and close the
    // connection that waits, instead of leaving it to wake us for ever.
    bool closedOne = false;
    if ((error == EMFILE || error == ENFILE) && listener_.valid()) {
      (void)admission_.shed(listener_.get(), &closedOne);
    }
    return;
  }
}

void ObjectHost::admit(UniqueFd fd) {
  Credentials peer;
  const int32_t read = readPeerCredentials(fd.get(), &peer);
  if (read == STATUS_LIMIT_REACHED) {
    logForUid(peer.uid, "refused a connection of uid " + std::to_string(peer.uid) +
                            ": it is in more than " + std::to_string(MAX_PEER_GROUPS) +
                            " supplementary groups");
    return;
  }
  if (read != STATUS_OK) return;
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
  const std::string uid = std::to_string(peer.uid);
  auto owned = std::make_unique<HostConnection>(std::move(fd), std::move(peer));
  HostConnection* c = owned.get();
  const AdmissionDecision decision = admission_.admit(c->peer.uid, keyOf(c));
  const std::string share = std::to_string(decision.share);
  switch (decision.eviction) {
    case AdmissionEviction::NONE:
      break;
    case AdmissionEviction::OWN_SHARE:
      doomLocked(connectionOf(decision.evictedKey),
                 "closed to admit a newer connection of uid " + uid + ", at its share of " + share);
      break;
    case AdmissionEviction::FAIR_SHARE:
      doomLocked(connectionOf(decision.evictedKey), "closed to admit a connection of uid " + uid +
                                                        ", under its fair share of " + share +
                                                        " connections");
      break;
  }
  switch (decision.refusal) {
    case AdmissionRefusal::NONE:
      break;
    case AdmissionRefusal::SHARE_BUSY:
      *refusal = "refused a connection of uid " + uid + ": it holds its share of " + share +
                 " connections, none of them idle";
      return nullptr;
    case AdmissionRefusal::TOTAL: {
      const bool privileged = c->peer.uid == ownerUid_ || c->peer.uid == 0;
      *refusal = "refused a connection of uid " + uid + ": " + std::to_string(decision.open) +
                 " connections are open" +
                 (privileged ? "" : ", and the rest are kept for root and the host's own uid");
      return nullptr;
    }
  }
  c->ticket = decision.ticket;
  if (freeSlots_.empty()) {
    slots_.push_back(std::make_unique<ConnectionSlot>());
    freeSlots_.push_back(slots_.back().get());
  }
  ConnectionSlot* slot = freeSlots_.back();
  assert(slot->connection == nullptr);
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
    *refusal = "cannot watch a connection: " + errnoText(watchError);
    slot->connection = nullptr;
    slot->turn.store(ConnectionSlot::OWNED | ConnectionSlot::FREE, std::memory_order_relaxed);
    admission_.release(c->ticket);
    return nullptr;
  }
  freeSlots_.pop_back();
  connections_.emplace(c, std::move(owned));
  return c;
}

size_t ObjectHost::idleConnections(uid_t uid) {
  std::lock_guard lock(mutex_);
  // Doomed connections have left the admission, which closes only those it
  // still holds: the same test as its eviction's.
  return static_cast<size_t>(
      std::count_if(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const HostConnection* c = entry.first;
        return c->peer.uid == uid && !c->doomed && admission_.idle(c->ticket);
      }));
}

void ObjectHost::doomLocked(HostConnection* c, std::string why) {
  if (c->doomed) return;
  c->doomed = true;
  c->doomReason = std::move(why);
  admission_.leave(c->ticket);
  // Its owner, or the next thread to get its event, sees the end and closes
  // it; the descriptor is still ours, since closing takes the lock.
  ::shutdown(c->fd.get(), SHUT_RDWR);
}

void ObjectHost::closeConnection(HostConnection* c, const std::string& why) {
  std::string reason = why;
  const uid_t uid = c->peer.uid;
  {
    std::lock_guard lock(mutex_);
    if (c->doomed) reason = c->doomReason;
    admission_.release(c->ticket);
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

void ObjectHost::armTimer(HostClock::time_point at) {
  const auto left = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(at - HostClock::now()).count());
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
  for (const uint64_t key : admission_.expire()) {
    doomLocked(connectionOf(key),
               "stalled in the middle of a frame for " +
                   durationText(std::chrono::milliseconds(limits_.stallTimeoutMs)));
  }
}

void ObjectHost::serveConnection(UniqueFd connection) {
  const int flags = ::fcntl(connection.get(), F_GETFL);
  Credentials peer;
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) < 0 ||
      readPeerCredentials(connection.get(), &peer) != STATUS_OK) {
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
