#include "platform/service_manager.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/never_destroyed.h"
#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/connection_pool.h"
#include "ipc/io.h"
#include "ipc/object_host.h"
#include "ipc/registration_keeper.h"
#include "ipc/registry_pages.h"
#include "ipc/service_manager_state.h"
#include "platform/limits.h"
#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {

namespace {

// The states of every manager of this process, and the cache of the default
// one. A thread may hold a state's lock across a request to the daemon, or
// the cache's across a connect; a child of fork() has no such thread and
// would wait for those locks for ever. So the child makes them anew: what
// they guarded it drops anyway, since the connection and the names are the
// parent's (the fork generation check in call()). The list's own lock is
// held across fork(), so that the child finds it whole.
struct LiveStates {
  std::mutex mutex;
  std::set<ServiceManager::State*> states;
};

struct CachedManager {
  std::mutex mutex;
  std::string endpoint;
  sp<ServiceManager> manager;
};

LiveStates& liveStates() {
  static NeverDestroyed<LiveStates> live;
  return live.get();
}

CachedManager& cachedManager() {
  static NeverDestroyed<CachedManager> cached;
  return cached.get();
}

void beforeFork() { liveStates().mutex.lock(); }
void afterForkInParent() { liveStates().mutex.unlock(); }
void afterForkInChild() {
  LiveStates& live = liveStates();
  for (ServiceManager::State* state : live.states) new (&state->mutex) std::mutex();
  new (&cachedManager().mutex) std::mutex();
  new (&live.mutex) std::mutex();
}

// Registers the handlers above once, before the first state's lock or the
// cache's can be held: the cache's is held across a connect before any
// state exists.
void watchForks() {
  static const bool watching =
      ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;
  (void)watching;
}

// Connections to service managers that one thread made because the shared
// one was busy. Few: one per endpoint a thread used.
struct SideConnection {
  std::string endpoint;
  uid_t uid;
  gid_t gid;
  uint64_t generation;
  UniqueFd fd;
  bool used;  // a request went over fd
};
constexpr size_t MAX_SIDE_CONNECTIONS = 4;

// A request on `*connection` to the service manager at `endpoint`, which is
// made first when there is none, under the effective uid and gid that it
// then records in `*uid` and `*gid`; `*used` tells whether a request went
// over it before. The daemon closes a user's idle connections to admit its new
// ones when the user is at its share, so a connection that served requests
// may turn out closed: when it had not read this one, it goes once more on a
// fresh connection, as host connections do, within what is left of the
// REGISTRY_TIMEOUT_MS it had from its first sending. A request that may have
// been read is never sent twice, nor one that the connection's first
// request could not deliver: the daemon would close the next one as well.
[[nodiscard]] int32_t callReconnecting(const std::string& endpoint, UniqueFd* connection,
                                       bool* used, uid_t* uid, gid_t* gid, uint32_t code,
                                       const Parcel& data, Parcel* reply) {
  Deadline deadline = Deadline::never();
  for (;;) {
    const bool reused = connection->valid() && *used;
    if (!connection->valid()) {
      *used = false;
      *uid = ::geteuid();
      *gid = ::getegid();
      if (int32_t status = connectRegistry(endpoint, connection, deadline); status != STATUS_OK) {
        reply->clear();
        return status;
      }
    }
    if (deadline.isNever()) deadline = Deadline::in(REGISTRY_TIMEOUT_MS);
    CallFailure failure = CallFailure::NONE;
    const int32_t status = callRegistry(connection, code, data, reply, false, &failure, deadline);
    *used = true;
    if (failure != CallFailure::NOT_DELIVERED || !reused) return status;
  }
}

// A request over the calling thread's own connection to `endpoint`.
[[nodiscard]] int32_t callOnSideConnection(const std::string& endpoint, uint32_t code,
                                           const Parcel& data, Parcel* reply) {
  thread_local std::vector<SideConnection> side;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const uint64_t generation = forkGeneration();
  SideConnection* mine = nullptr;
  for (SideConnection& entry : side) {
    if (entry.endpoint == endpoint) mine = &entry;
  }
  if (mine != nullptr && (mine->uid != uid || mine->gid != gid || mine->generation != generation)) {
    mine->fd.reset();
  }
  if (mine == nullptr) {
    if (side.size() >= MAX_SIDE_CONNECTIONS) side.erase(side.begin());
    side.push_back(SideConnection{endpoint, uid, gid, generation, UniqueFd(), false});
    mine = &side.back();
  }
  if (!mine->fd.valid()) mine->generation = generation;
  return callReconnecting(endpoint, &mine->fd, &mine->used, &mine->uid, &mine->gid, code, data,
                          reply);
}

}  // namespace

int32_t connectRegistry(const std::string& endpoint, UniqueFd* fd, Deadline deadline) {
  return connectUnix(endpoint.data(), endpoint.size(), /*abstract=*/false, fd, /*bounded=*/true,
                     deadline);
}

// `kept`: the connection's descriptor is watched by the registration thread,
// so it is shut down rather than closed, which would let its number be
// reused under the watcher.
int32_t callRegistry(UniqueFd* connection, uint32_t code, const Parcel& data, Parcel* reply,
                     bool kept, CallFailure* failed, Deadline deadline) {
  CallFailure failure = CallFailure::NONE;
  const int32_t status = callOverConnection(connection->get(), REGISTRY_OBJECT_ID, code, data,
                                            reply, 0, deadline, &failure);
  if (failed != nullptr) *failed = failure;
  // Half a frame may be left on a failed connection: never use it again.
  if (failure != CallFailure::NONE) {
    if (kept) {
      ::shutdown(connection->get(), SHUT_RDWR);
    } else {
      connection->reset();
    }
  }
  return status;
}

ServiceManager::State::State() {
  watchForks();
  std::lock_guard lock(liveStates().mutex);
  liveStates().states.insert(this);
}

ServiceManager::State::~State() {
  std::lock_guard lock(liveStates().mutex);
  liveStates().states.erase(this);
}

ServiceManager::ServiceManager() : state_(std::make_shared<State>()) {}
ServiceManager::~ServiceManager() = default;

int32_t ServiceManager::call(uint32_t code, const Parcel& data, Parcel* reply) {
  // Registrations belong to the shared connection; everything else may go
  // over the thread's own when the shared one is in use.
  const bool ownsNames = code == REGISTRY_REGISTER || code == REGISTRY_UNREGISTER;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  std::unique_lock lock(state_->mutex, std::defer_lock);
  if (ownsNames) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return callOnSideConnection(state_->endpoint, code, data, reply);
  }
  if (state_->generation != forkGeneration()) {
    // A child of fork(): the connection and the names on it are the
    // parent's. The child's copy is closed, which leaves the parent's alone,
    // and the child gets a connection of its own.
    state_->connection.reset();
    state_->names.clear();
    state_->pending.clear();
    state_->kept = false;
    state_->connectionUsed = false;
    state_->generation = forkGeneration();
    state_->connectionUid = uid;
    state_->connectionGid = gid;
    if (int32_t status = connectRegistry(state_->endpoint, &state_->connection);
        status != STATUS_OK) {
      reply->clear();
      return status;
    }
  }
  // The daemon takes every request on a connection for the credentials it
  // was made under: after seteuid() or setegid(), only names go over the
  // shared one (they belong to it).
  if (!ownsNames && (state_->connectionUid != uid || state_->connectionGid != gid)) {
    lock.unlock();
    return callOnSideConnection(state_->endpoint, code, data, reply);
  }
  if (!state_->connection.valid()) {
    reply->clear();
    return STATUS_PEER_GONE;
  }
  // The registration thread alone replaces a connection that holds names,
  // and the daemon never closes one for its share.
  if (state_->kept) return callRegistry(&state_->connection, code, data, reply, true);
  return callReconnecting(state_->endpoint, &state_->connection, &state_->connectionUsed,
                          &state_->connectionUid, &state_->connectionGid, code, data, reply);
}

bool ServiceManager::isConnected() {
  std::unique_lock lock(state_->mutex, std::try_to_lock);
  // In use by another thread's request: it stood a moment ago.
  if (!lock.owns_lock()) return true;
  return state_->connection.valid() && !peerEnded(state_->connection.get());
}

int32_t ServiceManager::lookupService(const String16& name, sp<IBinder>* service) {
  service->clear();
  // No name this long can be registered, so the answer is known; sending it
  // would only make the daemon drop a request past its size limit.
  if (name.size() > NAME_MAX_UNITS) return STATUS_OK;
  Parcel data;
  Parcel reply;
  int32_t status = data.writeString16(name);
  if (status != STATUS_OK) return status;
  status = call(REGISTRY_LOOKUP, data, &reply);
  if (status != STATUS_OK) return status;
  return reply.readStrongBinder(service);
}

int32_t ServiceManager::waitForService(const String16& name, int timeoutMs, sp<IBinder>* service) {
  const Deadline deadline = Deadline::in(timeoutMs);
  // Quick at first, for a service that is a moment away; then gentle on the
  // daemon.
  int pauseMs = 2;
  for (;;) {
    const int32_t status = lookupService(name, service);
    if (status != STATUS_OK || *service) return status;
    const int remaining = deadline.remainingMs();
    if (remaining == 0) return STATUS_TIMED_OUT;
    (void)::poll(nullptr, 0, std::min(pauseMs, remaining));
    pauseMs = std::min(pauseMs * 2, 100);
  }
}

sp<IBinder> ServiceManager::lookupService(const String16& name) {
  sp<IBinder> service;
  // This form's contract: a failed request reads as "not registered" (null).
  (void)lookupService(name, &service);
  return service;
}

int32_t ServiceManager::listServiceNames(Vector<String16>* names) {
  names->clear();
  const int32_t status = readAllPages(
      [this](const Parcel& data, Parcel* reply) { return call(REGISTRY_LIST, data, reply); },
      [names](const Parcel& page) {
        String16 name;
        if (!readListedName(page, &name)) return false;
        names->push_back(std::move(name));
        return true;
      });
  if (status != STATUS_OK) names->clear();
  return status;
}

Vector<String16> ServiceManager::listServiceNames() {
  Vector<String16> names;
  // This form's contract: a failed request gives no names; the other form
  // has emptied the list.
  (void)listServiceNames(&names);
  return names;
}

int32_t ServiceManager::registerService(const String16& name, const sp<IBinder>& service) {
  Parcel data;
  Parcel reply;
  int32_t status = data.writeString16(name);
  if (status == STATUS_OK) status = data.writeStrongBinder(service);
  if (status != STATUS_OK) return status;
  status = call(REGISTRY_REGISTER, data, &reply);
  if (status != STATUS_OK) return status;
  // A host that stops gives up the names of its own services.
  if (dynamic_cast<LocalService*>(service.get()) != nullptr) {
    if (ObjectHost* host = ObjectHost::ifStarted())
      host->noteRegistration(sp<ServiceManager>(this), name);
  }
  std::lock_guard lock(state_->mutex);
  state_->names[name] = service;
  state_->pending.erase(name);
  if (!state_->kept) {
    state_->kept = true;
    RegistrationKeeper::start(state_);
  }
  return STATUS_OK;
}

int32_t ServiceManager::unregisterService(const String16& name) {
  Parcel data;
  Parcel reply;
  int32_t status = data.writeString16(name);
  if (status != STATUS_OK) return status;
  {
    std::lock_guard lock(state_->mutex);
    state_->names.erase(name);
    state_->pending.erase(name);
  }
  return call(REGISTRY_UNREGISTER, data, &reply);
}

void ServiceManager::setRegistrationListener(RegistrationListener listener) {
  std::lock_guard lock(state_->mutex);
  state_->listener = std::move(listener);
}

sp<ServiceManager> connectServiceManager(const char* endpoint) {
  if (endpoint == nullptr) return nullptr;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  UniqueFd connection;
  if (connectRegistry(endpoint, &connection) != STATUS_OK) return nullptr;
  sp<ServiceManager> manager = sp<ServiceManager>::make();
  manager->state_->connectionUid = uid;
  manager->state_->connectionGid = gid;
  manager->state_->endpoint = endpoint;
  manager->state_->connection = std::move(connection);
  manager->state_->generation = forkGeneration();
  return manager;
}

std::string registryEndpoint() {
  const char* endpoint = std::getenv(REGISTRY_ENDPOINT_VARIABLE);
  return endpoint != nullptr && endpoint[0] != '\0' ? endpoint : DEFAULT_REGISTRY_ENDPOINT;
}

sp<ServiceManager> defaultServiceManager() {
  const std::string endpoint = registryEndpoint();
  watchForks();
  CachedManager& cache = cachedManager();
  std::lock_guard lock(cache.mutex);
  if (cache.manager && cache.endpoint == endpoint && cache.manager->isConnected()) {
    return cache.manager;
  }
  cache.manager = connectServiceManager(endpoint.c_str());
  cache.endpoint = endpoint;
  return cache.manager;
}

}  // namespace platform
