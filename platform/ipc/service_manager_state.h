// What a ServiceManager holds, shared with the thread that keeps its
// registrations (registration_keeper.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "ipc/connection_pool.h"
#include "ipc/io.h"
#include "platform/ibinder.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/string16.h"

namespace platform {

struct ServiceManager::State {
  // Listed among the process's states for as long as it lives, so that a
  // child of fork() can free the locks of every one (service_manager.cc).
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::string endpoint;
  // The connection that holds this manager's registrations; requests on it
  // go one at a time. Lookups and listings use it when it is free and a
  // connection of the calling thread's own otherwise, so that threads that
  // share the manager do not take turns.
  std::mutex mutex;
  UniqueFd connection;
  // Whether a request went over it: see callReconnecting.
  bool connectionUsed = false;
  // The effective uid and gid that it was made under, as the daemon sees
  // every request on it.
  uid_t connectionUid = 0;
  gid_t connectionGid = 0;
  // Once a name is registered, the registration thread owns the connection's
  // life: a failed request shuts it down instead of closing it, and only
  // that thread replaces it (it waits on the descriptor).
  bool kept = false;
  // The fork generation (forkGeneration()) that the connection belongs to:
  // in a child of fork() it is the parent's, shared with it.
  uint64_t generation = 0;
  // Names registered and not given up, and those of them that the current
  // daemon does not hold yet.
  std::map<String16, sp<IBinder>> names;
  std::set<String16> pending;
  RegistrationListener listener;
};

// A connection to the service manager at `endpoint`, bounded as every
// registry wait is, and by `deadline` when that is sooner.
[[nodiscard]] int32_t connectRegistry(const std::string& endpoint, UniqueFd* fd,
                                      Deadline deadline = Deadline::never());

// One request on `connection`, by `deadline`: within REGISTRY_TIMEOUT_MS
// unless it is what is left of a request sent before. A connection on which
// it failed is closed, or only shut down when `kept`: then the registration
// thread watches its descriptor and replaces it. *failure, when given, says
// how a failed request left it (connection_pool.h).
[[nodiscard]] int32_t callRegistry(UniqueFd* connection, uint32_t code, const Parcel& data,
                                   Parcel* reply, bool kept = false, CallFailure* failure = nullptr,
                                   Deadline deadline = Deadline::in(REGISTRY_TIMEOUT_MS));

}  // namespace platform
