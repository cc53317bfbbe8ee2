#include "ipc/object_host.h"

#include <errno.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/never_destroyed.h"
#include "base/wire_format.h"
#include "ipc/connection_pool.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "ipc/log.h"
#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {
namespace {

struct HostSlot {
  std::mutex mutex;
  ObjectHost* host = nullptr;
  int32_t status = STATUS_OK;
  bool tried = false;
};

HostSlot& hostSlot() {
  static NeverDestroyed<HostSlot> slot;
  return slot.get();
}

int32_t randomHostId(uint64_t* id) {
  do {
    ssize_t got;
    do {
      got = ::getrandom(id, sizeof(*id), 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(*id))) return STATUS_UNKNOWN_ERROR;
  } while (*id == 0);
  return STATUS_OK;
}

// The hosting threads write log lines to standard error, which may be a pipe
// whose reader has gone; with SIGPIPE blocked such a write fails with EPIPE
// instead of ending the process. The signal a write raises goes to the thread
// that wrote, so blocking it on the hosting threads alone is enough, and the
// process's own disposition is left as it was.
void blockPipeSignalOnThisThread() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

}  // namespace

ObjectHost* ObjectHost::instance(int32_t* status) {
  HostSlot& slot = hostSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.tried) {
    slot.tried = true;
    static NeverDestroyed<ObjectHost> host;
    slot.status = host.get().start();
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

int32_t ObjectHost::start() {
  // The kernel gives clients the credentials of the process that listens.
  ownerUid_ = ::geteuid();
  // A random id, so that a name another host used is never mistaken for ours.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int32_t status = randomHostId(&hostId_);
    if (status != STATUS_OK) return status;
    std::string name = hostEndpointName(hostId_);
    status = listenUnix(name.data(), name.size(), /*abstract=*/true, &listener_);
    if (status == STATUS_OK) {
      // std::thread reports a thread it cannot start (out of tasks or
      // memory) by throwing, which must not leave the platform.
      try {
        std::thread([this] { acceptLoop(); }).detach();
      } catch (const std::system_error&) {
        listener_.reset();
        return STATUS_UNKNOWN_ERROR;
      }
      return STATUS_OK;
    }
    if (status != STATUS_NAME_TAKEN) return status;
  }
  return STATUS_UNKNOWN_ERROR;
}

uint32_t ObjectHost::publish(const sp<LocalService>& service) {
  std::lock_guard lock(mutex_);
  auto known = idOf_.find(service.get());
  if (known != idOf_.end()) return known->second;
  uint32_t id = nextId_++;
  byId_.emplace(id, service);
  idOf_.emplace(service.get(), id);
  return id;
}

sp<LocalService> ObjectHost::find(uint32_t objectId) {
  std::lock_guard lock(mutex_);
  auto found = byId_.find(objectId);
  return found == byId_.end() ? sp<LocalService>() : found->second;
}

void ObjectHost::acceptLoop() {
  // Inherited by every connection thread started below.
  blockPipeSignalOnThisThread();
  // One log line per spell of failures, not one per attempt.
  bool failing = false;
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!failing) {
        logHostMessage(std::string("cannot accept connections: ") + std::strerror(errno) +
                       "; retrying every 50 ms");
      }
      failing = true;
      // Out of descriptors or memory: give the served connections time to
      // finish rather than spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (failing) logHostMessage("accepting connections again");
    failing = false;
    UniqueFd connection(fd);
    if (connections_.fetch_add(1) >= HOST_MAX_CONNECTIONS) {
      connections_.fetch_sub(1);
      logHostMessage("too many connections; closing a new one");
      continue;
    }
    // A flood of connections may exhaust the tasks or memory that threads
    // need; std::thread then throws, which would end the process from this
    // thread. The connection is closed instead, as one over the limit is.
    try {
      std::thread([this, c = std::move(connection)]() mutable {
        serveConnection(std::move(c));
        connections_.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& error) {
      connections_.fetch_sub(1);
      logHostMessage(std::string("cannot start a thread (") + error.what() +
                     "); closing a new connection");
    }
  }
}

void ObjectHost::serveConnection(UniqueFd connection) {
  for (;;) {
    FrameHeader header;
    Parcel data;
    PeerEnd end = PeerEnd::NONE;
    int32_t status = receiveFrame(connection.get(), PARCEL_MAX_BYTES, &header, &data, &end);
    const bool closedCleanly = end == PeerEnd::CLOSED_BEFORE_DATA;
    if (status == STATUS_OK && header.kind != FRAME_TRANSACTION) status = STATUS_BAD_PARCEL;
    if (status != STATUS_OK) {
      if (status == STATUS_PEER_GONE && !closedCleanly) {
        logHostMessage("dropping a connection that closed in the middle of a frame");
      } else if (!closedCleanly) {
        logHostMessage(std::string("dropping a connection that sent a malformed frame: ") +
                       statusName(status));
      }
      return;
    }
    Parcel reply;
    sp<LocalService> service = find(header.target);
    int32_t result =
        service ? service->dispatch(header.code, data, &reply, header.flags) : STATUS_BAD_VALUE;
    if (int32_t sendable = checkSendable(reply); sendable != STATUS_OK) {
      // The service's reply cannot travel (it outgrew the limit, say): send
      // the status alone.
      reply.clear();
      result = sendable;
    }
    status = sendFrame(connection.get(), FRAME_REPLY, static_cast<uint32_t>(result), 0, 0, reply);
    if (status != STATUS_OK) return;  // the client is gone
  }
}

}  // namespace platform
