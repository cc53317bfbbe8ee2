// The daemon's connections: admitting each as the admission (ipc/admission.h)
// decides, reading its requests and writing their replies without blocking,
// telling the admission what each holds and whether it is idle, and closing
// those it names. One thread: the event loop (daemon.cc) calls in for every
// event of the listener or a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/unique_fd.h"
#include "ipc/admission.h"
#include "ipc/frame_stream.h"
#include "platform/credentials.h"
#include "registryd/daemon_log.h"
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
  [[nodiscard]] int waitTimeoutMs();
  // Closes every connection at once and without a word: the daemon stops.
  void closeAll();

 private:
  struct Connection {
    ConnectionId id = 0;
    UniqueFd fd;
    Credentials peer;
    // Its part of the admission, released when it closes.
    AdmissionTicket* ticket = nullptr;
    // Whether it holds names, which keeps it from being closed for another.
    bool pinned = false;
    // The request being read: at most FRAME_HEADER_BYTES plus the body of a
    // request of REGISTRY_MAX_REQUEST_BYTES.
    FrameReader request{REGISTRY_MAX_REQUEST_BYTES};
    // The reply being written. No request is read while a reply is pending.
    FrameWriter reply;
  };

  AdmissionTicket* admit(const Credentials& peer, ConnectionId id);
  void refuse(const Credentials& peer, const std::string& why);
  void shed();
  void setAccepting(bool on);
  // Serves an event; false when the connection closed.
  [[nodiscard]] bool serve(Connection& c, uint32_t events);
  [[nodiscard]] ReadOutcome readRequest(Connection& c, std::string* why);
  [[nodiscard]] WriteOutcome sendReply(Connection& c, int32_t status, const Parcel& reply);
  void watch(Connection& c, uint32_t events);
  void close(ConnectionId id, const std::string& why);

  const int epoll_;
  const int listener_;
  RegistryService& service_;
  DaemonLog& log_;
  Admission& admission_;
  bool accepting_ = true;
  std::map<ConnectionId, Connection> connections_;
  ConnectionId nextId_ = SIGNAL_TOKEN + 1;
};

}  // namespace platform
