// RegisteredNames: the names a host's services were registered under, kept
// to be given up when the host stops.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/service_manager.h"
#include "platform/string16.h"

namespace platform {

// Locking: `mutex_` guards names_. giveUp() holds it while it calls the
// service managers, which is why it is a lock of its own: none that a
// hosting thread needs to answer calls is held that long.
class RegisteredNames {
 public:
  // Remembers that `name` was registered through `manager`.
  void note(const sp<ServiceManager>& manager, const String16& name);
  // Unregisters every name noted so far, logging a failure other than the
  // name being someone else's or the manager being gone, and forgets them.
  void giveUp();

 private:
  std::mutex mutex_;
  std::vector<std::pair<sp<ServiceManager>, String16>> names_;
};

}  // namespace platform
