// The registry protocol's requests and their answers: the registry, the
// policy that decides who may register what, and the shares that bound what
// each uid takes (names here, connections and reply bytes in the
// admission, which the event loop asks for each connection). No I/O but log
// lines: the event loop hands it each request that arrived whole, and tests
// and fuzzers drive it directly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "ipc/admission.h"
#include "ipc/frame.h"
#include "platform/parcel.h"
#include "registryd/daemon_log.h"
#include "registryd/policy.h"
#include "registryd/registry.h"
#include "registryd/shares.h"

namespace platform {

// The daemon's numbers for the admission of its connections: root may use
// the reserve and is bound by no per-user share.
AdmissionRules daemonAdmissionRules(const Shares& shares);

// How long a connection may stay in the middle of a frame, in either
// direction. Clients write a request and read its reply at once; a
// connection that stalls half-way only holds the daemon's memory.
inline constexpr std::chrono::seconds REGISTRY_STALL_DEADLINE{10};

class RegistryService {
 public:
  // `log` must outlive the service. `daemonUid` may ask the administrators'
  // requests, as root may.
  RegistryService(DaemonLog* log, uid_t daemonUid);

  // Takes `policy` from now on, for registrations and shares alike, the
  // admission's included. Names and connections already held stay, even
  // those the new policy would refuse.
  void setPolicy(Policy policy);
  const Policy& policy() const { return policy_; }

  // Answers one request of `connection`, which `peer` opened: `frame` is its
  // decoded header and `data` its parcel. A listing is cut to what the
  // peer's uid may still leave unread (Admission::allowanceOf). Sets *status and *reply,
  // empty unless the status is STATUS_OK. Returns why the connection must be
  // dropped when the request does not parse (then no reply goes out),
  // otherwise an empty string.
  [[nodiscard]] std::string answer(ConnectionId connection, const Credentials& peer,
                                   const FrameHeader& frame, const Parcel& data, int32_t* status,
                                   Parcel* reply);

  // Removes, and logs, the names `connection` held.
  void connectionClosed(ConnectionId connection);
  bool holdsNames(ConnectionId connection) const { return holders_.count(connection) != 0; }

  ShareBook& shares() { return book_; }
  Admission& admission() { return admission_; }
  const Registry& registry() const { return registry_; }

 private:
  struct Holder {
    Credentials peer;
    size_t names = 0;
  };

  [[nodiscard]] int32_t registerName(ConnectionId connection, const Credentials& peer,
                                     const String16& name, const WireReference& reference);
  void forgetName(ConnectionId connection);
  void showHolders(int32_t start, Parcel* reply) const;
  void showUse(Parcel* reply);

  DaemonLog& log_;
  uid_t daemonUid_;
  Registry registry_;
  Policy policy_;
  ShareBook book_;
  Admission admission_;
  // The credentials of each connection that holds names, for the log and
  // the administrators' view.
  std::map<ConnectionId, Holder> holders_;
};

}  // namespace platform
