/*
 * Remembers hosts whose interface name query timed out, so later queries to them fail at once or
 * wait less. A caller runs `plan()` before a request and `settle()` after it with the same plan.
 * The process keeps one instance, and fork handlers hold its mutex across `fork()` so the child
 * starts with an empty, unlocked list.
 */
#include "ipc/silent_hosts.h"

#include <pthread.h>

#include "base/never_destroyed.h"
#include "platform/limits.h"
#include "platform/status.h"

namespace platform {
namespace {

constexpr auto MEMORY = std::chrono::milliseconds(SILENT_HOST_MEMORY_MS);
constexpr auto SHORT_WAIT = std::chrono::milliseconds(INTERFACE_QUERY_SHORT_TIMEOUT_MS);

// Hosts remembered at most; the oldest goes past it. A query that makes a
// host remembered has waited at least SHORT_WAIT, so one thread meets at most
// 300 within SILENT_HOST_MEMORY_MS; this only bounds the memory.
constexpr size_t MAX_SILENT_HOSTS = 1024;

}  // namespace

SilentHosts& SilentHosts::ofProcess() {
  static NeverDestroyed<SilentHosts> hosts;
  // The static initialiser registers the fork handlers only once, on the first call.
  static const bool watching =
      ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;
  (void)watching;
  return hosts.get();
}

void SilentHosts::beforeFork() { ofProcess().mutex_.lock(); }

void SilentHosts::afterForkInParent() { ofProcess().mutex_.unlock(); }

void SilentHosts::afterForkInChild() {
  SilentHosts& hosts = ofProcess();
  hosts.silent_.clear();
  hosts.count_.store(0, std::memory_order_relaxed);
  hosts.mutex_.unlock();
}

SilentHosts::Plan SilentHosts::plan(const WireReference& host, uint32_t code, Deadline deadline) {
  Plan plan;
  plan.deadline = deadline;
  plan.sentAfter = serial_.load(std::memory_order_acquire);
  // Other codes and queries with no deadline are sent as given and are never remembered.
  if (code != INTERFACE_NAME_QUERY_CODE || deadline.isNever()) return plan;
  plan.start = clock_();
  // `count_` mirrors `silent_.size()`, so the common case of no silent hosts skips the lock.
  if (count_.load(std::memory_order_acquire) == 0) return plan;
  std::lock_guard lock(mutex_);
  dropExpired(plan.start);
  bool ownerSilent = false;
  for (const Silent& entry : silent_) {
    if (entry.ownerUid != host.ownerUid) continue;
    if (entry.hostId == host.hostId) {
      plan.failAtOnce = true;
      return plan;
    }
    // Root's other hosts keep their deadline (silent_hosts.h).
    if (entry.ownerUid != 0) ownerSilent = true;
  }
  // This only shortens the deadline: a query with less than the short wait left keeps what it has.
  if (ownerSilent && deadline.remainingMs() > INTERFACE_QUERY_SHORT_TIMEOUT_MS) {
    plan.deadline = Deadline::in(INTERFACE_QUERY_SHORT_TIMEOUT_MS);
  }
  return plan;
}

void SilentHosts::settle(const WireReference& host, uint32_t code, const Plan& plan, bool answered,
                         int32_t status) {
  if (answered) {
    // Only entries with serials up to `plan.sentAfter` go, so one remembered after the snapshot
    // survives an answer.
    if (count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(mutex_);
    // Remembered while the request was on its way: the answer may be one the
    // host wrote before it fell silent.
    std::erase_if(silent_, [&](const Silent& entry) {
      return entry.hostId == host.hostId && entry.ownerUid == host.ownerUid &&
             entry.serial <= plan.sentAfter;
    });
    count_.store(silent_.size(), std::memory_order_release);
    return;
  }
  if (code != INTERFACE_NAME_QUERY_CODE || status != STATUS_TIMED_OUT || plan.failAtOnce ||
      plan.deadline.isNever()) {
    return;
  }
  const Clock::time_point now = clock_();
  // A timeout that came sooner than SHORT_WAIT never tested a full short wait, so the host is not
  // marked.
  if (now - plan.start < SHORT_WAIT) return;
  std::lock_guard lock(mutex_);
  dropExpired(now);
  std::erase_if(silent_, [&](const Silent& entry) {
    return entry.hostId == host.hostId && entry.ownerUid == host.ownerUid;
  });
  // `push_back()` keeps `silent_` in insertion order, so `begin()` is the oldest entry.
  if (silent_.size() >= MAX_SILENT_HOSTS) silent_.erase(silent_.begin());
  // Serials start at 1 and grow by one per remembered host, matching the snapshot that `plan()`
  // takes before sending.
  const uint64_t serial = serial_.fetch_add(1, std::memory_order_acq_rel) + 1;
  silent_.push_back(Silent{host.hostId, host.ownerUid, now, serial});
  count_.store(silent_.size(), std::memory_order_release);
}

void SilentHosts::dropExpired(Clock::time_point now) {
  // An entry lasts SILENT_HOST_MEMORY_MS from when it was recorded, and `count_` follows the
  // shrink.
  std::erase_if(silent_, [&](const Silent& entry) { return now - entry.since >= MEMORY; });
  count_.store(silent_.size(), std::memory_order_release);
}

}  // namespace platform
