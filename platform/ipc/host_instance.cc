// The process's one host: started on first use, limits set before, and a
// stop asked for from anywhere.
#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "ipc/log.h"
#include "ipc/object_host.h"
#include "platform/status.h"

namespace platform {
namespace {

struct HostSlot {
  std::mutex mutex;
  ObjectHost* host = nullptr;
  int32_t status = STATUS_OK;
  bool tried = false;
  HostLimits limits;
  // A stop: asked for, and done.
  bool stopRequested = false;
  bool stopped = false;
  std::condition_variable stopChanged;
};

HostSlot& hostSlot() {
  static NeverDestroyed<HostSlot> slot;
  return slot.get();
}

}  // namespace

size_t ObjectHost::defaultHandlerThreads() {
  return std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

size_t ObjectHost::servingSeats() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  size_t count = std::max(1u, std::thread::hardware_concurrency());
  if (::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    count = static_cast<size_t>(CPU_COUNT(&cpus));
  }
  // Every client is on this machine, and a call costs it about as much CPU
  // as it costs the host: threads beyond half the CPUs would only take
  // turns with the clients, and a thread taken off its CPU holds its calls.
  return std::max<size_t>(1, count / 2);
}

ObjectHost* ObjectHost::instance(int32_t* status) {
  HostSlot& slot = hostSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.tried) {
    slot.tried = true;
    static NeverDestroyed<ObjectHost> host;
    slot.status = host.get().start(slot.limits);
    if (slot.status == STATUS_OK) slot.host = &host.get();
  }
  *status = slot.status;
  return slot.host;
}

ObjectHost* ObjectHost::ifStarted() {
  HostSlot& slot = hostSlot();
  std::lock_guard lock(slot.mutex);
  return slot.host;
}

bool ObjectHost::setLimits(const HostLimits& limits) {
  HostSlot& slot = hostSlot();
  std::lock_guard lock(slot.mutex);
  if (slot.tried) return false;
  slot.limits = limits;
  return true;
}

void ObjectHost::requestStop() {
  HostSlot& slot = hostSlot();
  ObjectHost* host;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.stopRequested) return;
    slot.stopRequested = true;
    // A process that never hosted has nothing to stop; it may not start now.
    slot.tried = true;
    if (slot.status == STATUS_OK && slot.host == nullptr) slot.status = STATUS_PEER_GONE;
    host = slot.host;
    if (host == nullptr) slot.stopped = true;
    slot.stopChanged.notify_all();
  }
  if (host == nullptr) return;
  // Stopping waits for calls in flight, and the caller may be one of them.
  try {
    std::thread([host, &slot] {
      host->stopServing();
      std::lock_guard lock(slot.mutex);
      slot.stopped = true;
      slot.stopChanged.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    logHostMessage("cannot start a thread to stop hosting");
  }
}

void ObjectHost::awaitStop() {
  HostSlot& slot = hostSlot();
  std::unique_lock lock(slot.mutex);
  slot.stopChanged.wait(lock, [&] { return slot.stopped; });
}

HostLimits ObjectHost::limits() {
  HostSlot& slot = hostSlot();
  std::lock_guard lock(slot.mutex);
  if (slot.host != nullptr) return slot.host->limits_;
  HostLimits limits = slot.limits;
  if (limits.handlerThreads == 0) limits.handlerThreads = ObjectHost::defaultHandlerThreads();
  return limits;
}

}  // namespace platform
