// Hosting: how this process serves its services, and the bounds it keeps.
//
// A process starts hosting the first time one of its services is written
// into a parcel (registering it does that). From then on a small, fixed set
// of threads serves every client connection from one event loop: a
// connection costs memory, never a thread. The thread that reads a call runs
// it itself when another thread is left to read, so that one client's call
// is never handed from thread to thread; otherwise the call waits in a queue
// that is served in turns by the callers' uids, so that one user's slow calls
// never keep another user's waiting for ever. The interface-name query is
// answered by whichever thread reads it, without waiting for a handler.
// Each thread takes up to 64 events a wait and serves them in turn, and only
// as many threads as half the CPUs wait for events at once (every client is
// on this machine, and needs CPU too); the others are parked until one of
// those is held up. A thread that calls another process gives its place up
// at once, one whose handler sleeps for a millisecond or runs for a few
// gives it up to a parked thread, and what is left of its batch goes to the
// others: a slow handler holds up the calls that came with it by a
// millisecond or a few, not for as long as it runs.
//
// A host listens and registers under its effective uid at the time it
// starts: clients reach a reference only in a process of that uid (the
// kernel's credentials of the listener are checked at connect). Another
// process of the same uid could trace the host anyway and is not defended
// against; neither are pid or user namespaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/export.h"
#include "platform/ibinder.h"

namespace platform {

// Bounds that keep one user's connections from starving another's. Every
// limit is per host process.
struct HostLimits {
  // Threads that run handlers at once; 0 chooses the default: twice the
  // CPUs, at least 4. Calls are short and mostly use the CPU, so more
  // threads than CPUs add little, but a handler that waits (on a file, on a
  // call to another service) holds its thread, and a few such must not stop
  // the rest. The host has one thread more than this, so that one is left
  // to read and accept while every handler runs.
  size_t handlerThreads = 0;
  // Connections that one uid may hold at once. When a uid at its share
  // connects again, its own connection idle for the longest is closed to
  // admit the new one; when none of its connections is idle, the new one is
  // refused. It stays a cap when the fair share below is larger.
  size_t connectionsPerUid = 128;
  // Connections in all. The last `reservedConnections` of them are only for
  // the host's own uid and root. The effective total is at most the
  // descriptor limit (RLIMIT_NOFILE) less 64 for the host's other needs, the
  // reserve at most a quarter of the total, and a uid's share at most a
  // quarter of what is left after the reserve.
  //
  // When the total is reached, a uid that holds less than its fair share
  // (what the reserve leaves, divided among the uids other than root and the
  // host's own that hold connections, the newcomer's included, rounded
  // down) is still admitted: the connection idle longest of the uid that
  // holds the most is closed for it, or else that of the next uid above its
  // fair share; with none of those idle, the connection of those uids whose
  // request began to arrive longest ago (owed nothing yet, so that requests
  // sent a byte at a time cannot shield connections); with none of those
  // either, the newcomer is refused at once.
  // So a uid may lose idle connections below `connectionsPerUid` when other
  // users come. Never closed to make room: a connection of root or of the
  // host's own uid for another uid's, one in the middle of a call or of an
  // unread reply, and one that another process keeps to learn of this
  // host's death (up to a quarter of its uid's share).
  //
  // A peer in more than 1024 supplementary groups is refused. Refusals and
  // dropped connections are logged at most once a minute per uid: after a
  // line about a uid, the next one goes out once a minute has passed since
  // it, and those in between are left out.
  size_t maxConnections = 4096;
  size_t reservedConnections = 128;
  // Memory that one uid's connections may hold for frames still arriving
  // (taken as their bytes come, never as a header announces) and for replies
  // that its clients have not read yet. A connection that would pass it is
  // closed.
  size_t bytesPerUid = size_t{64} << 20;
  // A connection that stays in the middle of a frame, in either direction,
  // this long is closed; so is one whose client sent its next call before
  // reading an answer and leaves the answers unread.
  int stallTimeoutMs = 10000;
};

// Sets the limits for this process's host. Only before hosting starts:
// STATUS_BAD_VALUE afterwards, or when a count is 0 or the reserve is not
// below the total.
[[nodiscard]] PELQUIN_PLATFORM_API int32_t setHostLimits(const HostLimits& limits);
// The limits in force, or that will be when hosting starts, with the
// defaults and the descriptor limit applied.
PELQUIN_PLATFORM_API HostLimits hostLimits();

// Raises this process's soft descriptor limit (RLIMIT_NOFILE) to its hard
// limit, so that a host can hold its connection total. The hosting library
// never does it by itself: a program that serves many clients calls it
// before it registers its services.
[[nodiscard]] PELQUIN_PLATFORM_API int32_t raiseDescriptorLimit();

// Stops this process's hosting: no new connections (clients get
// STATUS_PEER_GONE), the names that its services were registered under
// given up, the calls already under way (read, queued or running, and a
// request still arriving within the stall deadline) answered, then every
// connection closed. Returns at once, so a handler may call it; serve()
// returns once the stop is done. Hosting does not start again in this
// process: a service written into a parcel afterwards fails with
// STATUS_PEER_GONE. Calling it again does nothing.
PELQUIN_PLATFORM_API void stopServing();

// Blocks the calling thread while the process's hosting threads serve, and
// returns once stopServing() has finished (at once when it has). A service
// program calls it from main() once its services are registered.
PELQUIN_PLATFORM_API void serve();

// Calls `onDeath` once, on one of this process's hosting threads, when the
// process that hosts `object` (a reference to another process's service)
// has gone: it exited, stopped serving, or another user took its address.
// It keeps a connection to that host, and starts hosting in this process if
// it has not started, since its threads watch and run the callback. The
// callback holds a hosting thread: keep it short. STATUS_BAD_VALUE for null
// or for a service of this process; STATUS_PEER_GONE when the host is
// already gone, and then `onDeath` is never called.
[[nodiscard]] PELQUIN_PLATFORM_API int32_t notifyWhenDead(const sp<IBinder>& object,
                                                          std::function<void()> onDeath);

}  // namespace platform
