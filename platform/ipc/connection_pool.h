// The client side of the transport: connections to hosting processes, kept
// and reused, and the call made over one of them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "platform/parcel.h"

namespace platform {

// Sends one transaction on a connected socket and waits for its reply. Flushes
// aout and aerr first. On any status other than the peer's own, the
// connection is unusable (it may hold half a frame) and must be closed.
// *transportFailed tells the two apart.
int32_t callOverConnection(int fd, uint32_t objectId, uint32_t code, const Parcel& data,
                           Parcel* reply, uint32_t flags, bool* transportFailed);

// Idle connections per hosting process. A call takes one (or makes one) and
// gives it back when it has its reply, so one thread reuses a single
// connection per host, and concurrent calls to one host each get their own:
// a long call never holds up another.
class ConnectionPool {
 public:
  static ConnectionPool& instance();

  // An idle connection to `hostId` whose host has not closed it, or a new
  // one: STATUS_PEER_GONE when nothing listens.
  int32_t acquire(uint64_t hostId, UniqueFd* connection);
  // Keeps a connection that finished a call cleanly for the next one.
  void release(uint64_t hostId, UniqueFd connection);

 private:
  // Enough for the threads of a busy client; extra ones are closed.
  static constexpr size_t MAX_IDLE_PER_HOST = 8;
  // Idle connections in all, past which those whose host has gone are
  // closed.
  static constexpr size_t SWEEP_THRESHOLD = 64;

  std::mutex mutex_;
  std::unordered_map<uint64_t, std::vector<UniqueFd>> idle_;
  size_t idleCount_ = 0;
};

// The abstract socket name of a hosting process.
std::string hostEndpointName(uint64_t hostId);

}  // namespace platform
