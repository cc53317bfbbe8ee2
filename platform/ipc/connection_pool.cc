#include "ipc/connection_pool.h"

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

int32_t ConnectionPool::acquire(uint64_t hostId, UniqueFd* connection) {
  {
    std::lock_guard lock(mutex_);
    auto found = idle_.find(hostId);
    if (found != idle_.end() && !found->second.empty()) {
      *connection = std::move(found->second.back());
      found->second.pop_back();
      return STATUS_OK;
    }
  }
  std::string name = hostEndpointName(hostId);
  return connectUnix(name.data(), name.size(), /*abstract=*/true, connection);
}

void ConnectionPool::release(uint64_t hostId, UniqueFd connection) {
  std::lock_guard lock(mutex_);
  std::vector<UniqueFd>& idle = idle_[hostId];
  if (idle.size() < MAX_IDLE_PER_HOST) idle.push_back(std::move(connection));
}

std::string hostEndpointName(uint64_t hostId) {
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016" PRIx64, hostId);
  return std::string(HOST_ENDPOINT_PREFIX) + digits;
}

}  // namespace platform
