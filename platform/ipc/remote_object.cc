#include "ipc/remote_object.h"

#include "ipc/connection_pool.h"
#include "platform/status.h"

namespace platform {

int32_t RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
  ConnectionPool& pool = ConnectionPool::instance();
  UniqueFd connection;
  int32_t status = pool.acquire(reference_.hostId, &connection);
  if (status != STATUS_OK) {
    reply->clear();
    return status;
  }
  bool transportFailed = false;
  status = callOverConnection(connection.get(), reference_.objectId, code, data, reply, flags,
                              &transportFailed);
  if (!transportFailed) pool.release(reference_.hostId, std::move(connection));
  return status;
}

}  // namespace platform
