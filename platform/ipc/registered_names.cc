/*
 * Keeps each (manager, name) pair under its own lock. giveUp unregisters each pair through its
 * manager, logging only unexpected statuses, then clears the list, so a later giveUp sends only
 * names noted since.
 */
#include "ipc/registered_names.h"

#include <string>

#include "ipc/log.h"
#include "platform/status.h"

namespace platform {

void RegisteredNames::note(const sp<ServiceManager>& manager, const String16& name) {
  std::lock_guard lock(mutex_);
  names_.emplace_back(manager, name);
}

void RegisteredNames::giveUp() {
  std::lock_guard lock(mutex_);
  for (const auto& [manager, name] : names_) {
    const int32_t status = manager->unregisterService(name);
    if (status != STATUS_OK && status != STATUS_NOT_OWNER && status != STATUS_PEER_GONE) {
      logHostMessage(std::string("cannot give up a name while stopping: ") + statusName(status));
    }
  }
  names_.clear();
}

}  // namespace platform
