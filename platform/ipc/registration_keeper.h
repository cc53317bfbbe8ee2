// The thread that keeps a process's registered names registered across
// restarts of the service manager.
#pragma once

#include <memory>

#include "platform/service_manager.h"

namespace platform {

class RegistrationKeeper {
 public:
  // Starts, once per ServiceManager with names, a thread that waits on the
  // registering connection. When that connection ends (the daemon went, or a
  // request on it failed), the thread connects again as soon as a service
  // manager accepts at the same endpoint, retrying every REREGISTER_RETRY_MS,
  // and registers every name that is still held; names it cannot register
  // are logged and retried at the same pace. It tells the manager's listener
  // of every outcome. It holds `state` for the rest of the process's life,
  // so the names outlive the ServiceManager object, and it never ends: the
  // process's exit does.
  static void start(std::shared_ptr<ServiceManager::State> state);
};

}  // namespace platform
