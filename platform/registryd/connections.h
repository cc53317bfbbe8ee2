// The daemon's connections: admitting each within its uid's share, reading
// its requests and writing their replies without blocking, the deadline of a
// frame part-way in or out, and closing it. One thread: the event loop
// (daemon.cc) calls in for every event of the listener or a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "ipc/frame_stream.h"
#include "registryd/daemon_log.h"
#include "registryd/policy.h"
#include "registryd/registry_service.h"

namespace platform {

// epoll tokens: the listener's, the signals', then connection ids, which are
// never reused.
inline constexpr uint64_t LISTENER_TOKEN = 0;
inline constexpr uint64_t SIGNAL_TOKEN = 1;

class ConnectionSet {
 public:
  // Watches its connections in `epoll` and accepts them from `listener`,
  // both watched by the caller and outliving this object, as must `service`
  // and `log`.
  ConnectionSet(int epoll, int listener, RegistryService* service, DaemonLog* log);
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;
  ~ConnectionSet() { closeAll(); }

  // Accepts what waits at the listener, a bounded number per call so that a
  // flood cannot starve the connections already open.
  void acceptWaiting();
  // Serves one epoll event of connection `id`.
  void onEvent(ConnectionId id, uint32_t events);
  // Drops the connections whose frame has been part-way for too long.
  void expireDeadlines();
  // How long the loop may wait for events before the next deadline: -1 for
  // none.
  int waitTimeoutMs() const;
  // Closes every connection at once and without a word: the daemon stops.
  void closeAll();

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    ConnectionId id = 0;
    UniqueFd fd;
    PeerCredentials peer;
    // When it last sent or received a frame: of a uid's idle connections the
    // one longest idle goes first when the uid is at its share.
    Clock::time_point lastActive;
    // The request being read: at most FRAME_HEADER_BYTES plus the body of a
    // request of REGISTRY_MAX_REQUEST_BYTES.
    FrameReader request{REGISTRY_MAX_REQUEST_BYTES};
    // The reply being written. No request is read while a reply is pending.
    FrameWriter reply;
    // Reply bytes counted against its uid's share while they wait.
    size_t queued = 0;
    // Set while a frame is part-way in or out.
    std::optional<Clock::time_point> deadline;
  };

  bool admit(const PeerCredentials& peer);
  void shed();
  void setAccepting(bool on);
  ReadOutcome readRequest(Connection& c, std::string* why);
  WriteOutcome sendReply(Connection& c, int32_t status, const Parcel& reply);
  void setQueued(Connection& c, size_t bytes);
  void watch(Connection& c, uint32_t events);
  void close(ConnectionId id, const std::string& why);
  void setDeadline(Connection& c);
  void clearDeadline(Connection& c);

  const int epoll_;
  const int listener_;
  RegistryService& service_;
  DaemonLog& log_;
  // Held open so that when descriptors run out one can be given back to
  // accept and close the connection that waits, instead of leaving it to
  // wake the loop forever.
  UniqueFd spare_;
  bool accepting_ = true;
  std::map<ConnectionId, Connection> connections_;
  ConnectionId nextId_ = SIGNAL_TOKEN + 1;
  std::set<std::pair<Clock::time_point, ConnectionId>> deadlines_;
};

}  // namespace platform
