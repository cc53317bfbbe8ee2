// DeathWatches: connections kept to other hosts only to learn when they go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/wire_format.h"
#include "ipc/host_connection.h"

namespace platform {

// A host's death watches (notifyWhenDead() in hosting.h), each a DeathWatch
// (host_connection.h, with the other things an epoll event names). Each is
// watched one-shot in the host's epoll set, so that one thread at a time
// handles it, and lives until its callback has run.
//
// Locking: `mutex_` guards watches_ and the descriptors of the watches. It is
// held from the time a watch goes into the epoll set until it is in
// watches_, so that a thread that takes its event finds it there, and it is
// not held while a callback runs.
class DeathWatches {
 public:
  // Connects to the host that `reference` names and watches the connection
  // in `epollFd`: STATUS_PEER_GONE when that host is gone already.
  [[nodiscard]] int32_t add(int epollFd, const WireReference& reference,
                            std::function<void()> onDeath);
  // The epoll event of `watch`, one of ours: runs its callback unless its
  // host is still there.
  void onEvent(int epollFd, DeathWatch* watch);

 private:
  std::mutex mutex_;
  std::unordered_map<DeathWatch*, std::unique_ptr<DeathWatch>> watches_;
};

}  // namespace platform
