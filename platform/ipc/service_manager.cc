#include "platform/service_manager.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/never_destroyed.h"
#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/connection_pool.h"
#include "ipc/io.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {

struct ServiceManager::State {
  // Requests on the one connection go one at a time.
  std::mutex mutex;
  UniqueFd connection;
};

ServiceManager::ServiceManager() : state_(std::make_unique<State>()) {}
ServiceManager::~ServiceManager() = default;

int32_t ServiceManager::call(uint32_t code, const Parcel& data, Parcel* reply) {
  std::lock_guard lock(state_->mutex);
  if (!state_->connection.valid()) {
    reply->clear();
    return STATUS_PEER_GONE;
  }
  bool transportFailed = false;
  int32_t status = callOverConnection(state_->connection.get(), REGISTRY_OBJECT_ID, code, data,
                                      reply, 0, &transportFailed);
  // Half a frame may be left on a failed connection, and the daemon has
  // dropped our names anyway: never use it again.
  if (transportFailed) state_->connection.reset();
  return status;
}

bool ServiceManager::isConnected() {
  std::lock_guard lock(state_->mutex);
  if (!state_->connection.valid()) return false;
  pollfd probe{state_->connection.get(), POLLRDHUP, 0};
  int ready = ::poll(&probe, 1, 0);
  return ready == 0 || (ready > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0);
}

int32_t ServiceManager::lookupService(const String16& name, sp<IBinder>* service) {
  service->clear();
  Parcel data;
  Parcel reply;
  int32_t status = data.writeString16(name);
  if (status != STATUS_OK) return status;
  status = call(REGISTRY_LOOKUP, data, &reply);
  if (status != STATUS_OK) return status;
  return reply.readStrongBinder(service);
}

sp<IBinder> ServiceManager::lookupService(const String16& name) {
  sp<IBinder> service;
  lookupService(name, &service);
  return service;
}

int32_t ServiceManager::listServiceNames(Vector<String16>* names) {
  names->clear();
  // The daemon answers in pages that fit a parcel; ask until we have the
  // total it announced, or it has nothing more to give. The cap keeps a
  // confused daemon from growing the list without end.
  for (;;) {
    Parcel data;
    Parcel reply;
    data.writeInt32(static_cast<int32_t>(names->size()));
    int32_t status = call(REGISTRY_LIST, data, &reply);
    int32_t total = 0;
    int32_t count = 0;
    if (status == STATUS_OK) status = reply.readInt32(&total);
    if (status == STATUS_OK) status = reply.readInt32(&count);
    if (status != STATUS_OK) {
      names->clear();
      return status;
    }
    for (int32_t i = 0; i < count; ++i) {
      String16 name;
      status = reply.readString16(&name);
      if (status != STATUS_OK) {
        names->clear();
        return status;
      }
      names->push_back(std::move(name));
    }
    if (count <= 0 || names->size() >= static_cast<size_t>(total) ||
        names->size() >= REGISTRY_MAX_NAMES) {
      return STATUS_OK;
    }
  }
}

Vector<String16> ServiceManager::listServiceNames() {
  Vector<String16> names;
  listServiceNames(&names);
  return names;
}

int32_t ServiceManager::registerService(const String16& name, const sp<IBinder>& service) {
  Parcel data;
  Parcel reply;
  int32_t status = data.writeString16(name);
  if (status == STATUS_OK) status = data.writeStrongBinder(service);
  if (status != STATUS_OK) return status;
  return call(REGISTRY_REGISTER, data, &reply);
}

int32_t ServiceManager::unregisterService(const String16& name) {
  Parcel data;
  Parcel reply;
  int32_t status = data.writeString16(name);
  if (status != STATUS_OK) return status;
  return call(REGISTRY_UNREGISTER, data, &reply);
}

sp<ServiceManager> connectServiceManager(const char* endpoint) {
  if (endpoint == nullptr) return nullptr;
  UniqueFd connection;
  if (connectUnix(endpoint, std::strlen(endpoint), /*abstract=*/false, &connection) != STATUS_OK) {
    return nullptr;
  }
  sp<ServiceManager> manager = sp<ServiceManager>::make();
  manager->state_->connection = std::move(connection);
  return manager;
}

sp<ServiceManager> defaultServiceManager() {
  const char* endpoint = std::getenv(REGISTRY_ENDPOINT_VARIABLE);
  if (endpoint == nullptr || endpoint[0] == '\0') endpoint = DEFAULT_REGISTRY_ENDPOINT;

  struct Cached {
    std::mutex mutex;
    std::string endpoint;
    sp<ServiceManager> manager;
  };
  static NeverDestroyed<Cached> cached;
  Cached& cache = cached.get();
  std::lock_guard lock(cache.mutex);
  if (cache.manager && cache.endpoint == endpoint && cache.manager->isConnected()) {
    return cache.manager;
  }
  cache.manager = connectServiceManager(endpoint);
  cache.endpoint = endpoint;
  return cache.manager;
}

}  // namespace platform
