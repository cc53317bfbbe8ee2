#include "ipc/connection_pool.h"

#include <errno.h>
#include <poll.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "base/never_destroyed.h"
#include "base/wire_format.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "platform/text_output.h"

namespace platform {

int32_t callOverConnection(int fd, uint32_t objectId, uint32_t code, const Parcel& data,
                           Parcel* reply, uint32_t flags, bool* transportFailed) {
  reply->clear();
  *transportFailed = true;
  if (int32_t sendable = checkSendable(data); sendable != STATUS_OK) {
    // Refused before anything is sent, so the connection stays usable.
    *transportFailed = false;
    return sendable;
  }
  // What the caller wrote must be visible while the call waits.
  flushTextOutput();
  int32_t status = sendFrame(fd, FRAME_TRANSACTION, objectId, code, flags, data);
  if (status != STATUS_OK) return status;
  FrameHeader header;
  status = receiveFrame(fd, PARCEL_MAX_BYTES, &header, reply);
  if (status != STATUS_OK) {
    reply->clear();
    return status;
  }
  if (header.kind != FRAME_REPLY) {
    reply->clear();
    return STATUS_BAD_PARCEL;
  }
  *transportFailed = false;
  return static_cast<int32_t>(header.target);
}

ConnectionPool& ConnectionPool::instance() {
  static NeverDestroyed<ConnectionPool> pool;
  return pool.get();
}

namespace {

// Whether an idle connection's host has closed it (it died, say); such a
// connection would only fail the next call. Never waits.
bool peerHasClosed(const UniqueFd& connection) {
  pollfd probe{connection.get(), POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;  // no reply is pending, so any event means the end
}

}  // namespace

int32_t ConnectionPool::acquire(uint64_t hostId, UniqueFd* connection) {
  {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(hostId);
    while (found != idle_.end() && !found->second.empty()) {
      UniqueFd candidate = std::move(found->second.back());
      found->second.pop_back();
      --idleCount_;
      if (!peerHasClosed(candidate)) {
        *connection = std::move(candidate);
        return STATUS_OK;
      }
    }
  }
  std::string name = hostEndpointName(hostId);
  return connectUnix(name.data(), name.size(), /*abstract=*/true, connection);
}

void ConnectionPool::release(uint64_t hostId, UniqueFd connection) {
  std::lock_guard lock(mutex_);
  // A process that talks to many short-lived hosts would otherwise keep
  // connections to every dead one: past a bound, closed ones are swept out.
  if (idleCount_ >= SWEEP_THRESHOLD) {
    for (auto host = idle_.begin(); host != idle_.end();) {
      std::vector<UniqueFd>& kept = host->second;
      size_t before = kept.size();
      std::erase_if(kept, [](const UniqueFd& idle) { return peerHasClosed(idle); });
      idleCount_ -= before - kept.size();
      host = kept.empty() ? idle_.erase(host) : std::next(host);
    }
  }
  std::vector<UniqueFd>& idle = idle_[hostId];
  if (idle.size() < MAX_IDLE_PER_HOST) {
    idle.push_back(std::move(connection));
    ++idleCount_;
  }
}

std::string hostEndpointName(uint64_t hostId) {
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016" PRIx64, hostId);
  return std::string(HOST_ENDPOINT_PREFIX) + digits;
}

}  // namespace platform
