// A connection's turn: the one thread at a time that reads a connection and
// answers its calls, and how the turn passes from thread to thread with the
// connection watched edge-triggered (host_connection.h tells the rules).
#include <errno.h>
#include <sys/epoll.h>

#include <string>

#include "base/system_call.h"
#include "ipc/frame.h"
#include "ipc/object_host.h"
#include "platform/status.h"

namespace platform {

void ObjectHost::onConnectionEvent(ConnectionSlot* slot, uint32_t events) {
  const uint32_t ended =
      (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 ? ConnectionSlot::PEER_ENDED : 0;
  const uint32_t before = slot->turn.fetch_or(ConnectionSlot::OWNED | ConnectionSlot::AGAIN | ended,
                                              std::memory_order_acq_rel);
  // Another thread holds the turn, and looks again before it lets go.
  if ((before & ConnectionSlot::OWNED) != 0) return;
  serveTurn(slot->connection);
}

void ObjectHost::takeNews(HostConnection* c) {
  const uint32_t told = c->slot->turn.exchange(ConnectionSlot::OWNED, std::memory_order_acq_rel);
  if ((told & ConnectionSlot::PEER_ENDED) != 0) c->peerEnded = true;
}

void ObjectHost::serveTurn(HostConnection* c) {
  for (;;) {
    // An event from here on fails the turn's end, and this loop looks again.
    takeNews(c);
    admission_.markBusy(c->ticket);
    if (c->writer.pending()) {
      const WriteOutcome outcome = c->writer.flush(c->fd.get());
      charge(c);
      if (outcome == WriteOutcome::FAILED) return closeConnection(c, "");
      if (outcome == WriteOutcome::PENDING) {
        if (finishTurn(c, /*reads=*/true)) return;
        continue;
      }
      admission_.clearDeadline(c->ticket);
    }
    std::string why;
    const ReadOutcome outcome = c->reader.read(c->fd.get(), admission_.allowance(c->ticket), &why);
    charge(c);
    switch (outcome) {
      case ReadOutcome::WAITING:
        // The socket was empty: an end that comes later gives an event.
        c->peerEnded = false;
        if (c->reader.midFrame()) {
          admission_.setDeadline(c->ticket);
          // Owed nothing yet: the fair share may take it once nothing idle
          // is left, or requests sent a byte at a time would shield it.
          admission_.markArriving(c->ticket);
        }
        if (finishTurn(c, /*reads=*/true)) return;
        continue;
      case ReadOutcome::CLOSED:
        return closeConnection(c, "");
      case ReadOutcome::OVER_BUDGET:
        return closeConnection(c, "its uid's connections hold " +
                                      std::to_string(limits_.bytesPerUid) +
                                      " bytes of frames and replies, its share");
      case ReadOutcome::DROP:
        return closeConnection(c, why);
      case ReadOutcome::FRAME:
        break;
    }
    admission_.clearDeadline(c->ticket);
    HostCall call;
    call.connection = c;
    call.header = c->reader.header();
    const int32_t status = c->reader.take(&call.data);
    charge(c);
    if (call.header.kind != FRAME_TRANSACTION) {
      return closeConnection(c, "it sent a frame that is not a transaction");
    }
    if (status != STATUS_OK) {
      return closeConnection(
          c, std::string("it sent a frame that does not parse (") + statusName(status) + ")");
    }
    if (call.header.code == INTERFACE_NAME_QUERY_CODE) {
      // Answered here from data fixed at construction, without a handler
      // thread, so that a listing never waits for busy handlers.
      Parcel reply;
      const LocalService* service = services_.published(call.header.target);
      const int32_t result = service ? service->answerInterfaceQuery(&reply) : STATUS_BAD_VALUE;
      if (!sendReply(c, result, reply)) return;
    } else if (call.header.target == HOST_OBJECT_ID && call.header.code == DEATH_WATCH_CODE) {
      // A watcher's connection, kept only to learn of our death: never
      // closed to make room for another, since its watcher would take that
      // for our death. Answered here, like the query.
      const bool kept = admission_.setPinned(c->ticket, true);
      if (!sendReply(c, kept ? STATUS_OK : STATUS_LIMIT_REACHED, Parcel())) return;
    } else if (!pool_.submit(c->peer.uid, call.header.chain, std::move(call))) {
      return;
    }
    if (finishTurn(c, /*reads=*/true)) return;
  }
}

bool ObjectHost::sendReply(HostConnection* c, int32_t status, const Parcel& reply) {
  FrameHeader header;
  header.kind = FRAME_REPLY;
  header.target = static_cast<uint32_t>(status);
  const WriteOutcome outcome = c->writer.send(c->fd.get(), header, reply);
  charge(c);
  switch (outcome) {
    case WriteOutcome::DONE:
      return true;
    case WriteOutcome::FAILED:
      closeConnection(c, "");  // the client left without its reply
      return false;
    case WriteOutcome::PENDING:
      if (admission_.overBudget(c->ticket)) {
        closeConnection(c, "it does not read its replies, and its uid's connections hold " +
                               std::to_string(limits_.bytesPerUid) + " bytes, their share");
        return false;
      }
      admission_.setDeadline(c->ticket);
      return true;
  }
  return false;
}

bool ObjectHost::finishTurn(HostConnection* c, bool reads) {
  // The rest of a reply waits for room, and nothing is read meanwhile.
  if (c->writer.pending()) return endTurn(c, EPOLLOUT, false);
  if (c->reader.midFrame()) return endTurn(c, EPOLLIN | EPOLLRDHUP, false);
  if (c->reader.buffered()) {
    // A stopping host closes each connection once its call is answered.
    if (stopping_.load(std::memory_order_seq_cst)) {
      closeConnection(c, "");
      return true;
    }
    // The client sent its next frame before this answer, and it was read
    // ahead: the socket may hold nothing to give an event, but room to
    // write does, at once, and the connection takes its turn through the
    // loop. A client that leaves its replies unread takes that room away,
    // and then only the stall deadline ends the wait, as for a frame that
    // stopped halfway.
    admission_.setDeadline(c->ticket);
    return endTurn(c, EPOLLIN | EPOLLRDHUP | EPOLLOUT, true);
  }
  if (c->reader.mayHoldMore() || c->peerEnded) {
    // What is in the socket already, more frames or the client's end,
    // gives no new event: a reading thread reads on, and another one
    // watches the socket again, which gives an event for what is there.
    if (reads) return false;
    return endTurn(c, EPOLLIN | EPOLLRDHUP, true);
  }
  admission_.clearDeadline(c->ticket);
  // Idle only now, with the reply all out and nothing read ahead: admission
  // may close an idle connection to make room, and one closed earlier could
  // lose a reply its client is owed. Its client may have read the reply
  // already; until here the connection still counts as busy.
  // Marked idle before stopping_ is read, which stopServing() sets before it
  // looks for idle connections: one of the two sees the other, so a
  // stopping host never waits on an idle connection.
  admission_.markIdle(c->ticket);
  if (stopping_.load(std::memory_order_seq_cst)) {
    closeConnection(c, "");
    return true;
  }
  return endTurn(c, EPOLLIN | EPOLLRDHUP, false);
}

bool ObjectHost::watch(HostConnection* c, uint32_t events) {
  // Edge-triggered, a change looks at the socket as it is: what is ready
  // gives an event at once.
  epoll_event event{events | EPOLLET, {.ptr = c->slot}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c->fd.get(), &event) < 0) {
    closeConnection(c, std::string("cannot watch it: ") + errnoText(errno));
    return false;
  }
  c->watching = events;
  return true;
}

bool ObjectHost::endTurn(HostConnection* c, uint32_t events, bool watchAgain) {
  if ((watchAgain || c->watching != events) && !watch(c, events)) return true;
  uint32_t owned = ConnectionSlot::OWNED;
  // From here on another thread may own the connection: no more touching it.
  return c->slot->turn.compare_exchange_strong(owned, 0, std::memory_order_acq_rel);
}

void ObjectHost::handBack(HostConnection* c) {
  while (!finishTurn(c, /*reads=*/false)) {
    // An event came during the turn: watched again, the connection gives
    // one for what is ready, to a thread that reads.
    takeNews(c);
    if (!watch(c, c->watching)) return;
  }
}

}  // namespace platform
