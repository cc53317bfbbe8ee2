#include "registryd/connections.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include "base/system_call.h"
#include "ipc/frame.h"
#include "platform/limits.h"
#include "platform/status.h"

namespace platform {
namespace {

// Accepts per wake-up of the listener.
constexpr int ACCEPTS_PER_WAKEUP = 64;

}  // namespace

ConnectionSet::ConnectionSet(int epoll, int listener, RegistryService* service, DaemonLog* log)
    : epoll_(epoll),
      listener_(listener),
      service_(*service),
      log_(*log),
      admission_(service->admission()) {
  // Held so that when descriptors run out one can be given back to accept
  // and close the connection that waits, instead of leaving it to wake the
  // loop for ever.
  admission_.keepSpare();
}

void ConnectionSet::acceptWaiting() {
  for (int i = 0; i < ACCEPTS_PER_WAKEUP; ++i) {
    UniqueFd fd(retryInterrupted(
        [&] { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
    if (!fd.valid()) {
      switch (errno) {
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
          shed();
          return;
        case EAGAIN:
          return;
        default:
          log_.warning("accepting a connection failed: " + errnoText(errno));
          return;
      }
    }
    Credentials peer;
    const int32_t read = readPeerCredentials(fd.get(), &peer);
    if (read == STATUS_LIMIT_REACHED) {
      refuse(peer,
             "it is in more than " + std::to_string(MAX_PEER_GROUPS) + " supplementary groups");
      continue;
    }
    if (read != STATUS_OK) {
      log_.warning("cannot read a connection's credentials: " + errnoText(errno));
      continue;
    }
    const ConnectionId id = nextId_++;
    AdmissionTicket* ticket = admit(peer, id);
    if (ticket == nullptr) continue;
    epoll_event event{EPOLLIN, {.u64 = id}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd.get(), &event) < 0) {
      log_.warning("cannot watch a connection of " + describe(peer) + ": " + errnoText(errno));
      admission_.release(ticket);
      continue;
    }
    Connection& c = connections_[id];
    c.id = id;
    c.fd = std::move(fd);
    c.peer = std::move(peer);
    c.ticket = ticket;
  }
}

// The admission's decision for a new connection of `peer`, acted on: the
// connection it names to make room is closed, a refusal is logged.
AdmissionTicket* ConnectionSet::admit(const Credentials& peer, ConnectionId id) {
  const AdmissionDecision decision = admission_.admit(peer.uid, id);
  const std::string uid = std::to_string(peer.uid);
  const std::string share = std::to_string(decision.share);
  if (decision.eviction != AdmissionEviction::NONE) close(decision.evictedKey, "");
  if (decision.eviction == AdmissionEviction::OWN_SHARE) {
    log_.forUid(peer.uid, LogPriority::INFO,
                "closed the connection of uid " + uid +
                    " idle longest to admit a new one: it holds its share of " + share +
                    " connections");
  } else if (decision.eviction == AdmissionEviction::FAIR_SHARE) {
    log_.forUid(peer.uid, LogPriority::INFO,
                "closed the connection of uid " + std::to_string(decision.evictedUid) +
                    " idle longest to admit one of uid " + uid +
                    ", which holds less than its fair share of " + share + " connections");
  }
  switch (decision.refusal) {
    case AdmissionRefusal::NONE:
      return decision.ticket;
    case AdmissionRefusal::SHARE_BUSY:
      refuse(peer, "its uid holds its share of " + share + " connections, none of them idle");
      return nullptr;
    case AdmissionRefusal::TOTAL:
      refuse(peer, std::to_string(decision.open) + " connections are open" +
                       (peer.uid == 0 ? "" : ", all that users other than root may have"));
      return nullptr;
  }
  return nullptr;
}

void ConnectionSet::refuse(const Credentials& peer, const std::string& why) {
  service_.shares().refused(peer.uid, peer.pid, "a connection: " + why);
  log_.forUid(peer.uid, LogPriority::WARNING,
              "refused a connection of " + describe(peer) + ": " + why);
}

void ConnectionSet::shed() {
  bool closedOne = false;
  const bool spareKept = admission_.shed(listener_, &closedOne);
  if (closedOne) log_.warning("refused a connection: out of file descriptors");
  if (spareKept) return;
  // Without a spare the listener would wake the loop for nothing until a
  // descriptor comes free; stop watching it until a connection closes.
  log_.warning("out of file descriptors; not accepting until a connection closes");
  setAccepting(false);
}

void ConnectionSet::setAccepting(bool on) {
  if (accepting_ == on) return;
  epoll_event event{on ? static_cast<uint32_t>(EPOLLIN) : 0u, {.u64 = LISTENER_TOKEN}};
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &event) == 0) accepting_ = on;
}

void ConnectionSet::onEvent(ConnectionId id, uint32_t events) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& c = found->second;
  if (!serve(c, events)) return;
  // A connection with a reply queued is never closed to admit another; one
  // with a request part-way in only when no idle one can be.
  if (c.reply.pending()) {
    admission_.markBusy(c.ticket);
  } else if (c.request.midFrame()) {
    admission_.markArriving(c.ticket);
  } else {
    admission_.markIdle(c.ticket);
  }
  if (service_.holdsNames(c.id) != c.pinned) c.pinned = admission_.setPinned(c.ticket, !c.pinned);
}

bool ConnectionSet::serve(Connection& c, uint32_t events) {
  // watch() may close the connection, and `c` with it.
  const ConnectionId id = c.id;
  if (c.reply.pending()) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return true;
    switch (c.reply.flush(c.fd.get())) {
      case WriteOutcome::DONE:
        admission_.charge(c.ticket, 0);
        admission_.clearDeadline(c.ticket);
        watch(c, EPOLLIN);
        return connections_.count(id) != 0;
      case WriteOutcome::PENDING:
        admission_.charge(c.ticket, c.reply.bytesHeld());
        return true;
      case WriteOutcome::FAILED:
        close(c.id, "");  // the client left without its reply
        return false;
    }
  }

  std::string why;
  switch (readRequest(c, &why)) {
    case ReadOutcome::WAITING:
      return true;
    case ReadOutcome::CLOSED:
    case ReadOutcome::OVER_BUDGET:
    case ReadOutcome::DROP:
      close(c.id, why);
      return false;
    case ReadOutcome::FRAME:
      break;
  }

  const FrameHeader frame = c.request.header();
  Parcel data;
  int32_t status = c.request.take(&data);
  admission_.clearDeadline(c.ticket);
  if (status != STATUS_OK) {
    close(c.id, std::string("a request that does not parse (") + statusName(status) + ")");
    return false;
  }
  Parcel reply;
  why = service_.answer(c.id, c.peer, frame, data, &status, &reply);
  if (!why.empty()) {
    close(c.id, why);
    return false;
  }
  switch (sendReply(c, status, reply)) {
    case WriteOutcome::DONE:
      return true;
    case WriteOutcome::PENDING:
      // What the peer leaves unread counts against its uid's share.
      admission_.charge(c.ticket, c.reply.bytesHeld());
      admission_.setDeadline(c.ticket);
      watch(c, EPOLLOUT);
      return connections_.count(id) != 0;
    case WriteOutcome::FAILED:
      close(c.id, "");  // the client left without its reply
      return false;
  }
  return true;
}

// Reads what the socket holds of the current request, never past its end,
// so that a client's next request waits in the socket until this one has
// its reply.
ReadOutcome ConnectionSet::readRequest(Connection& c, std::string* why) {
  const bool started = c.request.midFrame();
  // Requests are small and bounded by the header check, so no budget is
  // needed beyond that.
  ReadOutcome outcome = c.request.read(c.fd.get(), SIZE_MAX, why);
  if (outcome == ReadOutcome::WAITING && !started && c.request.midFrame()) {
    admission_.setDeadline(c.ticket);
  }
  if (outcome == ReadOutcome::FRAME && c.request.header().kind != FRAME_TRANSACTION) {
    *why = "a frame that is not a transaction";
    return ReadOutcome::DROP;
  }
  return outcome;
}

WriteOutcome ConnectionSet::sendReply(Connection& c, int32_t status, const Parcel& reply) {
  // Every reply is sized to fit; a failed write here is our own bug.
  if (reply.writeStatus() != STATUS_OK) {
    log_.error("a reply outgrew its parcel");
    return sendReply(c, STATUS_UNKNOWN_ERROR, Parcel());
  }
  FrameHeader header;
  header.kind = FRAME_REPLY;
  header.target = static_cast<uint32_t>(status);
  return c.reply.send(c.fd.get(), header, reply);
}

void ConnectionSet::watch(Connection& c, uint32_t events) {
  epoll_event event{events, {.u64 = c.id}};
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd.get(), &event) < 0) {
    // Never happens for a descriptor we watch; if it did, the connection
    // would be stuck, so it goes.
    close(c.id, "cannot watch it: " + errnoText(errno));
  }
}

void ConnectionSet::close(ConnectionId id, const std::string& why) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& c = found->second;
  if (!why.empty()) {
    log_.forUid(c.peer.uid, LogPriority::WARNING,
                "dropped the connection of " + describe(c.peer) + ": " + why);
  }
  service_.connectionClosed(id);
  admission_.release(c.ticket);
  connections_.erase(found);  // closing the socket also takes it out of the epoll set
  setAccepting(true);
}

void ConnectionSet::closeAll() {
  for (auto& [id, c] : connections_) admission_.release(c.ticket);
  connections_.clear();
}

void ConnectionSet::expireDeadlines() {
  for (const uint64_t id : admission_.expire()) {
    close(id, "stalled in the middle of a frame for " + durationText(REGISTRY_STALL_DEADLINE));
  }
}

int ConnectionSet::waitTimeoutMs() {
  const std::optional<Admission::Clock::time_point> next = admission_.nextDeadline();
  if (!next) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Admission::Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace platform
