// How a host stops: no new connections, the calls in flight answered, its
// names given up, then its connections closed.
#include <sys/epoll.h>
#include <sys/socket.h>

#include "ipc/object_host.h"
#include "platform/status.h"

namespace platform {

void ObjectHost::stopServing() {
  // The names go first, so that no new client finds us while we stop.
  names_.giveUp();
  std::unique_lock lock(mutex_);
  // Set before the idle connections are looked for; finishTurn() marks a
  // connection idle before it reads this (see there).
  stopping_.store(true, std::memory_order_seq_cst);
  // No new connections: clients that try get STATUS_PEER_GONE.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
  listener_.reset();
  // Connections between calls close now; one with a call in flight (or a
  // frame arriving, within the stall deadline) closes once it is answered.
  for (auto& [c, owned] : connections_) {
    if (admission_.idle(c->ticket)) doomLocked(c, "");
  }
  closed_.wait(lock, [&] { return connections_.empty(); });
}

}  // namespace platform
