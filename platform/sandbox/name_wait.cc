#include "sandbox/name_wait.h"

#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"

namespace platform {

bool waitForNames(const std::string& endpoint, const std::vector<std::string>& names,
                  std::string* error) {
  if (names.empty()) return true;
  sp<ServiceManager> manager = connectServiceManager(endpoint.c_str());
  if (manager == nullptr) {
    *error = "cannot reach the service manager";
    return false;
  }
  for (const std::string& name : names) {
    sp<IBinder> service;
    const int32_t status =
        manager->waitForService(String16(name.c_str()), WAIT_FOR_MILLISECONDS, &service);
    if (status == STATUS_TIMED_OUT) {
      *error = "'" + name + "' was not registered within " +
               std::to_string(WAIT_FOR_MILLISECONDS / 1000) + " seconds";
      return false;
    }
    if (status != STATUS_OK) {
      *error = "cannot wait for '" + name + "': " + statusName(status);
      return false;
    }
  }
  return true;
}

}  // namespace platform
