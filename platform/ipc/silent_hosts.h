// What a process remembers of the hosts that let an interface-name query pass
// its deadline, so that a silent host costs it that deadline once, not once
// per name.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/wire_format.h"
#include "ipc/io.h"

namespace platform {

// A host answers the interface-name query (INTERFACE_NAME_QUERY_CODE) from
// its reader alone, never from service code. So when that query passes its
// deadline, the reader that all of the host's objects share is not reading,
// and every later query to that host would wait as long. The process then
// remembers the host, by host id and owner uid:
//  - a later interface query to any object of that host fails at once with
//    STATUS_TIMED_OUT, whatever its deadline;
//  - a later interface query to another host of the same owner uid, root
//    excepted, waits at most INTERFACE_QUERY_SHORT_TIMEOUT_MS: a user may run
//    one stopped host per name, and each would cost a whole deadline. A live
//    host answers well within that; a slower one of a user who has a
//    remembered host is taken for silent too. Hosts of every other uid keep
//    their whole deadline, so one user's silent hosts never make another
//    user's service look silent. Root's hosts are the system's own: a silent
//    one is an administrator's doing, and costs its deadline once per host
//    rather than risk showing busy system services as silent.
// Only a query that waited at least INTERFACE_QUERY_SHORT_TIMEOUT_MS in vain
// makes a host remembered: a caller's own very short deadline proves nothing.
//
// The host is forgotten when it answers a request (any code, any object of
// it) that was sent after it was remembered: the connection that timed out
// is closed, so that answer came on a newer one, from a reader that reads
// again. Calls without a deadline are never failed nor shortened, and are
// the usual way such an answer comes. It is also forgotten
// SILENT_HOST_MEMORY_MS after it was remembered, so that a long-lived
// process is not stuck with a host that was only paused: its next query
// waits the whole deadline again.
//
// The memory is the process's own: a child of fork() starts with nothing
// remembered. Thread-safe; a call other than a bounded interface query, or
// in a process that remembers nothing, pays two atomic loads and no clock.
class SilentHosts {
 public:
  using Clock = std::chrono::steady_clock;

  // How one call is to go.
  struct Plan {
    bool failAtOnce = false;                // give STATUS_TIMED_OUT without sending
    Deadline deadline = Deadline::never();  // the caller's, or a nearer one
    uint64_t sentAfter = 0;                 // the hosts remembered so far were so before it
    Clock::time_point start;                // set only for an interface query
  };

  // The process's memory. Never destroyed.
  static SilentHosts& ofProcess();

  // `clock` tells the time; tests give their own.
  explicit SilentHosts(Clock::time_point (*clock)() = Clock::now) : clock_(clock) {}
  SilentHosts(const SilentHosts&) = delete;
  SilentHosts& operator=(const SilentHosts&) = delete;

  // Before a call of `code` to an object of `host` with `deadline`.
  Plan plan(const WireReference& host, uint32_t code, Deadline deadline);
  // After a call made as `plan` said: `answered` when the host sent a reply,
  // whatever its status; otherwise `status` is how the call failed.
  void settle(const WireReference& host, uint32_t code, const Plan& plan, bool answered,
              int32_t status);

 private:
  struct Silent {
    uint64_t hostId;
    uint32_t ownerUid;
    Clock::time_point since;
    uint64_t serial;  // the value of serial_ that remembering it made
  };

  // The lock is held across fork(), so that a child never gets it held by
  // a thread it does not have; the child forgets what its parent met.
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  // Drops those remembered longer than SILENT_HOST_MEMORY_MS. Needs mutex_.
  void dropExpired(Clock::time_point now);

  Clock::time_point (*const clock_)();
  std::mutex mutex_;
  std::vector<Silent> silent_;  // guarded by mutex_
  // silent_.size(), and how many times a host was remembered so far: read
  // without the lock by every call, written under it.
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> serial_{0};
};

}  // namespace platform
