#include "registryd/connections.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ipc/frame.h"
#include "platform/limits.h"
#include "platform/status.h"

namespace platform {
namespace {

// How long a connection may sit in the middle of a frame, in either
// direction. Clients write a request and read its reply at once; a
// connection that stalls half-way only holds the daemon's memory.
constexpr auto FRAME_DEADLINE = std::chrono::seconds(10);
// Accepts per wake-up of the listener.
constexpr int ACCEPTS_PER_WAKEUP = 64;
// Supplementary groups read per connection; a peer in more is judged by
// these.
constexpr size_t MAX_PEER_GROUPS = 1024;

std::string errnoText(int error) { return std::strerror(error); }

// The kernel's credentials of a connection's peer, supplementary groups
// included.
bool readPeer(int fd, PeerCredentials* peer) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) < 0) return false;
  peer->pid = credentials.pid;
  peer->uid = credentials.uid;
  peer->gid = credentials.gid;
  peer->groups.resize(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(peer->groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, peer->groups.data(), &bytes) == 0) {
      peer->groups.resize(bytes / sizeof(gid_t));
      return true;
    }
    if (errno != ERANGE || peer->groups.size() >= MAX_PEER_GROUPS) return false;
    peer->groups.resize(std::min<size_t>(bytes / sizeof(gid_t) + 1, MAX_PEER_GROUPS));
  }
}

}  // namespace

ConnectionSet::ConnectionSet(int epoll, int listener, RegistryService* service, DaemonLog* log)
    : epoll_(epoll),
      listener_(listener),
      service_(*service),
      log_(*log),
      spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

void ConnectionSet::acceptWaiting() {
  for (int i = 0; i < ACCEPTS_PER_WAKEUP; ++i) {
    UniqueFd fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      switch (errno) {
        case EINTR:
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
    PeerCredentials peer;
    if (!readPeer(fd.get(), &peer)) {
      log_.warning("cannot read a connection's credentials: " + errnoText(errno));
      continue;
    }
    if (!admit(peer)) continue;
    ConnectionId id = nextId_++;
    epoll_event event{EPOLLIN, {.u64 = id}};
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd.get(), &event) < 0) {
      log_.warning("cannot watch a connection of " + describe(peer) + ": " + errnoText(errno));
      continue;
    }
    Connection& c = connections_[id];
    c.id = id;
    c.fd = std::move(fd);
    c.peer = std::move(peer);
    c.lastActive = Clock::now();
    service_.shares().connectionOpened(c.peer.uid);
  }
}

// Whether a new connection of `peer` may stay, making room for it among its
// uid's own connections when the uid is at its share: the connection of that
// uid idle longest (nothing part-way in or out, no names held) is closed.
bool ConnectionSet::admit(const PeerCredentials& peer) {
  ShareBook& book = service_.shares();
  std::string refusal;
  if (book.atConnectionShare(peer.uid)) {
    Connection* idlest = nullptr;
    for (auto& [id, c] : connections_) {
      const bool idle = c.peer.uid == peer.uid && !c.request.midFrame() && !c.reply.pending() &&
                        !service_.holdsNames(id);
      if (idle && (idlest == nullptr || c.lastActive < idlest->lastActive)) idlest = &c;
    }
    if (idlest != nullptr) {
      close(idlest->id, "");
      log_.forUid(peer.uid, LogPriority::INFO,
                  "closed the connection of uid " + std::to_string(peer.uid) +
                      " idle longest to admit a new one: it holds its share of " +
                      std::to_string(book.shares().connectionsPerUser) + " connections");
    } else {
      refusal = "its uid holds its share of " + std::to_string(book.shares().connectionsPerUser) +
                " connections, none of them idle";
    }
  }
  if (refusal.empty() && !book.totalAdmitsConnection(peer.uid)) {
    refusal = std::to_string(book.connections()) + " connections are open" +
              (peer.uid == 0 ? "" : ", all that users other than root may have");
  }
  if (refusal.empty()) return true;
  book.refused(peer.uid, peer.pid, "a connection: " + refusal);
  log_.forUid(peer.uid, LogPriority::WARNING,
              "refused a connection of " + describe(peer) + ": " + refusal);
  return false;
}

void ConnectionSet::shed() {
  if (spare_.valid()) {
    spare_.reset();
    // Closed before the spare is taken back: it holds the descriptor we need.
    if (UniqueFd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)).valid()) {
      log_.warning("refused a connection: out of file descriptors");
    }
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (spare_.valid()) return;
  }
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
  c.lastActive = Clock::now();

  if (c.reply.pending()) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    switch (c.reply.flush(c.fd.get())) {
      case WriteOutcome::DONE:
        setQueued(c, 0);
        clearDeadline(c);
        watch(c, EPOLLIN);
        return;
      case WriteOutcome::PENDING:
        setQueued(c, c.reply.bytesHeld());
        return;
      case WriteOutcome::FAILED:
        close(id, "");  // the client left without its reply
        return;
    }
  }

  std::string why;
  switch (readRequest(c, &why)) {
    case ReadOutcome::WAITING:
      return;
    case ReadOutcome::CLOSED:
    case ReadOutcome::OVER_BUDGET:
    case ReadOutcome::DROP:
      close(id, why);
      return;
    case ReadOutcome::FRAME:
      break;
  }

  const FrameHeader frame = c.request.header();
  Parcel data;
  int32_t status = c.request.take(&data);
  clearDeadline(c);
  if (status != STATUS_OK) {
    close(id, std::string("a request that does not parse (") + statusName(status) + ")");
    return;
  }
  Parcel reply;
  why = service_.answer(c.id, c.peer, frame, data, &status, &reply);
  if (!why.empty()) {
    close(id, why);
    return;
  }
  switch (sendReply(c, status, reply)) {
    case WriteOutcome::DONE:
      return;
    case WriteOutcome::PENDING:
      // What the peer leaves unread counts against its uid's share.
      setQueued(c, c.reply.bytesHeld());
      setDeadline(c);
      watch(c, EPOLLOUT);
      return;
    case WriteOutcome::FAILED:
      close(id, "");  // the client left without its reply
      return;
  }
}

// Reads what the socket holds of the current request, never past its end,
// so that a client's next request waits in the socket until this one has
// its reply.
ReadOutcome ConnectionSet::readRequest(Connection& c, std::string* why) {
  const bool started = c.request.midFrame();
  // Requests are small and bounded by the header check, so no budget is
  // needed beyond that.
  ReadOutcome outcome = c.request.read(c.fd.get(), SIZE_MAX, why);
  if (outcome == ReadOutcome::WAITING && !started && c.request.midFrame()) setDeadline(c);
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

void ConnectionSet::setQueued(Connection& c, size_t bytes) {
  ShareBook& book = service_.shares();
  if (c.queued > 0) book.dequeued(c.peer.uid, c.queued);
  c.queued = bytes;
  if (bytes > 0) book.queued(c.peer.uid, bytes);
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
  setQueued(c, 0);
  service_.shares().connectionClosed(c.peer.uid);
  clearDeadline(c);
  connections_.erase(found);  // closing the socket also takes it out of the epoll set
  setAccepting(true);
}

void ConnectionSet::closeAll() {
  deadlines_.clear();
  connections_.clear();
}

void ConnectionSet::setDeadline(Connection& c) {
  clearDeadline(c);
  c.deadline = Clock::now() + FRAME_DEADLINE;
  deadlines_.emplace(*c.deadline, c.id);
}

void ConnectionSet::clearDeadline(Connection& c) {
  if (!c.deadline) return;
  deadlines_.erase({*c.deadline, c.id});
  c.deadline.reset();
}

void ConnectionSet::expireDeadlines() {
  Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    ConnectionId id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    close(id, "stalled in the middle of a frame for " + std::to_string(FRAME_DEADLINE.count()) +
                  " seconds");
  }
}

int ConnectionSet::waitTimeoutMs() const {
  if (deadlines_.empty()) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace platform
