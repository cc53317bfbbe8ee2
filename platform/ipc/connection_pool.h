// The client side of the transport: connections to hosting processes, kept
// and reused, and the call made over one of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/io.h"
#include "platform/parcel.h"

namespace platform {

// How a call that failed in transport left its request.
enum class CallFailure {
  NONE,           // the call was made: the status is the object's, or the
                  // parcel was refused before anything was sent
  NOT_DELIVERED,  // the host cannot have read the whole request (it had
                  // closed the connection, or closed it with the request
                  // unread): trying again on a fresh connection is safe
  BROKEN,         // anything else: the request may have run; the connection
                  // is unusable and must be closed
};

// Sends one transaction on a connected socket and waits for its reply, at
// most until `deadline`. Flushes aout and aerr first. On any failure other
// than NONE the connection must be closed. `reply` must not be `data`: it is
// emptied first. With `answeredBy`, on a socket with SO_PASSCRED set, also
// says which process wrote the reply (senderOfNextBytes()).
[[nodiscard]] int32_t callOverConnection(int fd, uint32_t objectId, uint32_t code,
                                         const Parcel& data, Parcel* reply, uint32_t flags,
                                         Deadline deadline, CallFailure* failure,
                                         pid_t* answeredBy = nullptr);

// Calls `objectId` at the host that `reference` names, over a connection of
// the calling thread's own. Each thread keeps its idle connections to the
// hosts it called, so that threads never wait for each other or for a lock:
// a connection serves one thread, one call at a time. A connection is made
// for the caller's current effective uid and gid (a host learns them when it
// accepts) and checked against the reference's owner uid; one made before a
// fork(), or for other credentials, is closed rather than used. A reused
// connection that turns out closed by its host before it read the request
// is replaced once by a fresh one; a request that may have been read is
// never sent twice. `reply` must not be `data`. A connection's receives
// wake to look at a deadline only while it serves calls that have one
// (setReceiveWake). *answered, when given, says whether a reply came from
// the host, whatever its status.
[[nodiscard]] int32_t callHost(const WireReference& reference, uint32_t code, const Parcel& data,
                               Parcel* reply, uint32_t flags, Deadline deadline,
                               bool* answered = nullptr);

// A new connection to a host, made for the caller's credentials: waits up to
// CONNECT_TIMEOUT_MS, or until `deadline` when that is sooner, for room in
// the host's backlog and gives STATUS_PEER_GONE unless the listening
// process's uid is `ownerUid`.
[[nodiscard]] int32_t connectToHost(uint64_t hostId, uint32_t ownerUid, UniqueFd* connection,
                                    Deadline deadline = Deadline::never());

// Bumped in the child of every fork(): connections that a thread keeps are
// shared with the parent after a fork and are not the child's to use.
uint64_t forkGeneration();

}  // namespace platform
