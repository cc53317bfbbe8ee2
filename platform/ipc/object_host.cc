#include "ipc/object_host.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "base/parcel_access.h"
#include "base/process_setup.h"
#include "base/system_call.h"
#include "base/wire_coding.h"
#include "base/wire_format.h"
#include "ipc/call_context.h"
#include "ipc/io.h"
#include "ipc/log.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"

namespace platform {
namespace {

[[nodiscard]] int32_t randomHostId(uint64_t* id) {
  do {
    const ssize_t got = retryInterrupted([&] { return ::getrandom(id, sizeof(*id), 0); });
    if (got != static_cast<ssize_t>(sizeof(*id))) return STATUS_UNKNOWN_ERROR;
  } while (*id == 0);
  return STATUS_OK;
}

// The largest reply buffer a hosting thread keeps for its next reply.
constexpr size_t SPARE_REPLY_BYTES = 4096;

// Chains that start at this host: a random base, so that two hosts' chains
// do not meet, and a counter. Each thread takes a block of them at a time,
// so that calls on different threads do not contend for the counter.
std::atomic<uint64_t> nextChain{0};
constexpr uint64_t CHAINS_PER_BLOCK = 1 << 16;

uint64_t newChain() {
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  for (;;) {
    if (next == end) {
      next = nextChain.fetch_add(CHAINS_PER_BLOCK, std::memory_order_relaxed);
      end = next + CHAINS_PER_BLOCK;
    }
    const uint64_t chain = next++;
    if (chain != 0) return chain;
  }
}

}  // namespace

int32_t ObjectHost::start(const HostLimits& limits) {
  limits_ = limits;
  if (limits_.handlerThreads == 0) limits_.handlerThreads = ObjectHost::defaultHandlerThreads();
  // The total never passes what the descriptor limit allows; a uid's share
  // is at most a quarter of what the reserve leaves, so that several users
  // always fit.
  limits_.maxConnections =
      std::min(limits_.maxConnections, Admission::connectionsDescriptorsAllow());
  limits_.reservedConnections = std::min(limits_.reservedConnections, limits_.maxConnections / 4);
  limits_.connectionsPerUid =
      std::max<size_t>(1, std::min(limits_.connectionsPerUid,
                                   (limits_.maxConnections - limits_.reservedConnections) / 4));

  // The kernel gives clients the credentials of the process that listens.
  ownerUid_ = ::geteuid();
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!epoll_.valid() || !timer_.valid()) return statusFromErrno(errno);
  admission_.setRules(hostAdmissionRules(limits_, ownerUid_));
  admission_.setAlarm([this](HostClock::time_point at) { armTimer(at); });
  admission_.keepSpare();
  epoll_event timerEvent{EPOLLIN, {.ptr = &timerWatch_}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &timerEvent) < 0) {
    return statusFromErrno(errno);
  }
  int32_t status = STATUS_UNKNOWN_ERROR;
  // A random id, so that a name another host used is never mistaken for ours.
  for (int attempt = 0; attempt < 8; ++attempt) {
    status = randomHostId(&hostId_);
    if (status != STATUS_OK) return status;
    std::string name = hostEndpointName(hostId_);
    status = listenUnix(name.data(), name.size(), /*abstract=*/true, &listener_);
    if (status != STATUS_NAME_TAKEN) break;
  }
  if (status != STATUS_OK) return status;
  nextChain.store(hostId_ << 20, std::memory_order_relaxed);
  const int flags = ::fcntl(listener_.get(), F_GETFL);
  epoll_event listenerEvent{EPOLLIN, {.ptr = &listenerWatch_}};
  if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listenerEvent) < 0) {
    status = statusFromErrno(errno);
    listener_.reset();
    return status;
  }
  pool_.setSlots(limits_.handlerThreads);
  // One thread more than may run handlers, so that one always reads.
  const size_t threads = limits_.handlerThreads + 1;
  status = batches_.start(threads, std::min(threads, servingSeats()));
  epoll_event batchWakeEvent{EPOLLIN | EPOLLET, {.ptr = &batchWakeWatch_}};
  if (status == STATUS_OK &&
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, batches_.wakeFd(), &batchWakeEvent) < 0) {
    status = statusFromErrno(errno);
  }
  if (status == STATUS_OK) status = batches_.startWatch();
  if (status != STATUS_OK) {
    listener_.reset();
    return status;
  }
  for (size_t i = 0; i < threads; ++i) {
    // std::thread reports a thread it cannot start (out of tasks or memory)
    // by throwing, which must not leave the platform. Those that started
    // serve; with none, nothing is served.
    try {
      std::thread([this, batch = &batches_.batch(i)] { workerLoop(batch); }).detach();
    } catch (const std::system_error&) {
      if (i == 0) {
        listener_.reset();
        return STATUS_UNKNOWN_ERROR;
      }
      logHostMessage("cannot start all hosting threads; serving with " + std::to_string(i));
      limits_.handlerThreads = std::max<size_t>(1, i - 1);
      pool_.setSlots(limits_.handlerThreads);
      break;
    }
  }
  return STATUS_OK;
}

namespace {

// The batch of the calling thread when it is a hosting thread.
thread_local EventBatches::Batch* ownBatch = nullptr;

}  // namespace

void ObjectHost::workerLoop(EventBatches::Batch* batch) {
  // Log lines go to standard error, which may be a pipe whose reader has gone.
  blockPipeSignalOnThisThread();
  ownBatch = batch;
  bool failing = false;
  for (;;) {
    // Many events a wait: each is a connection's turn to take, or the
    // listener's, a timer's or a death watch's.
    if (batches_.fill(*batch, epoll_.get()) < 0) {
      if (!failing) logHostMessage(std::string("waiting for events failed: ") + errnoText(errno));
      failing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    failing = false;
    epoll_event event;
    while (batches_.take(*batch, &event)) onEvent(event);
  }
}

void ObjectHost::onEvent(const epoll_event& event) {
  auto* watched = static_cast<Watched*>(event.data.ptr);
  switch (watched->kind) {
    case Watched::Kind::LISTENER:
      acceptConnections();
      break;
    case Watched::Kind::TIMER:
      expireDeadlines();
      break;
    case Watched::Kind::BATCH_WAKE:
      batches_.onWake();
      break;
    case Watched::Kind::DEATH_WATCH:
      // It connects to the watched host to tell a death from a trim, and
      // the service's own callback may call anywhere: as a handler that
      // calls out, it leaves the rest of the batch and its seat to others.
      lendRestAndSeat();
      deathWatches_.onEvent(epoll_.get(), static_cast<DeathWatch*>(watched));
      break;
    case Watched::Kind::CONNECTION:
      onConnectionEvent(static_cast<ConnectionSlot*>(watched), event.events);
      break;
  }
}

void ObjectHost::lendRestAndSeat() {
  if (ownBatch != nullptr) batches_.lendRestAndSeat(*ownBatch);
}

int32_t ObjectHost::watchDeath(const WireReference& reference, std::function<void()> onDeath) {
  if (reference.kind != REFERENCE_OBJECT || reference.hostId == hostId_) return STATUS_BAD_VALUE;
  return deathWatches_.add(epoll_.get(), reference, std::move(onDeath));
}

void ObjectHost::ChainWait::enter() {
  if (ObjectHost* host = ObjectHost::ifStarted()) {
    host->lendRestAndSeat();
    wait_.emplace(host->pool_, currentCallChain());
  }
}

void ObjectHost::charge(HostConnection* c) {
  admission_.charge(c->ticket, c->reader.bytesHeld() + c->writer.bytesHeld());
}

bool ObjectHost::runCall(HostCall& call) {
  // Each thread keeps the buffer of the last small reply it sent for the
  // next one, and a connection keeps that of its last small request: small
  // calls then allocate nothing here.
  thread_local std::vector<uint8_t> spareReply;
  HostConnection* c = call.connection;
  Parcel reply;
  ParcelAccess::lend(&reply, std::move(spareReply));
  int32_t result = STATUS_BAD_VALUE;
  LocalService* service = services_.published(call.header.target);
  if (service != nullptr) {
    const uint64_t chain = call.header.chain != 0 ? call.header.chain : newChain();
    CallScope scope(&c->peer, chain);
    result = service->onTransaction(call.header.code, call.data, &reply, call.header.flags);
  }
  c->reader.recycle(ParcelAccess::release(&call.data));
  if (int32_t sendable = checkSendable(reply); sendable != STATUS_OK) {
    // The service's reply cannot travel (it outgrew the limit, say): send
    // the status alone.
    reply.clear();
    result = sendable;
  }
  const bool open = sendReply(c, result, reply);
  spareReply = ParcelAccess::release(&reply);
  if (spareReply.capacity() > SPARE_REPLY_BYTES) std::vector<uint8_t>().swap(spareReply);
  return open;
}

}  // namespace platform
