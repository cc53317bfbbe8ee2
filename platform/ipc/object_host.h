// ObjectHost: this process's side of hosting services.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/never_destroyed.h"
#include "base/unique_fd.h"
#include "platform/local_service.h"

namespace platform {

// Started the first time one of the process's services is written into a
// parcel. It picks a random host id, listens on the abstract socket that the
// id names, and serves each accepted connection on a detached thread of its
// own: read a transaction, dispatch it to the addressed service, write the
// reply, until the client closes. A connection that sends anything malformed
// is logged and closed; no other connection notices. At most
// HOST_MAX_CONNECTIONS are served at once; more are closed on arrival.
//
// Published services are held until the process exits. The host itself is
// never destroyed, because its threads may still run while exit() destroys
// statics.
class ObjectHost {
 public:
  // The process's host, started on first use; null with *status set when it
  // cannot listen.
  static ObjectHost* instance(int32_t* status);
  // The host if it has been started, else null; never starts it.
  static ObjectHost* ifStarted();

  uint64_t hostId() const { return hostId_; }
  // The effective uid under which the host listens, which its references
  // carry and its clients check.
  uint32_t ownerUid() const { return ownerUid_; }

  // The object id under which `service` is reachable, publishing it if new.
  uint32_t publish(const sp<LocalService>& service);
  // The published service with that id, or null.
  sp<LocalService> find(uint32_t objectId);

  // Serves one client connection on the calling thread: reads transactions,
  // dispatches each to the addressed published service and writes its reply,
  // until the client closes, sends something malformed or stops taking
  // replies. Closes `connection` on return. The accept loop runs it on a
  // thread per connection; tests and fuzzers call it on one end of a
  // socketpair to serve bytes of their choosing without a listener.
  void serveConnection(UniqueFd connection);

 private:
  template <typename T>
  friend class NeverDestroyed;
  ObjectHost() = default;
  int32_t start();
  void acceptLoop();

  uint64_t hostId_ = 0;
  uint32_t ownerUid_ = 0;
  UniqueFd listener_;
  std::atomic<size_t> connections_{0};

  std::mutex mutex_;
  std::unordered_map<uint32_t, sp<LocalService>> byId_;
  std::unordered_map<const LocalService*, uint32_t> idOf_;
  uint32_t nextId_ = 1;
};

}  // namespace platform
