// restart-host ENDPOINT: registers "kept" and "dropped" with the service
// manager at ENDPOINT, gives "dropped" up, writes "ready" and then one line
// "NAME STATUS" per outcome its registration listener hears to standard
// output, and serves until it is killed. The restart tests replace the
// daemon under it.
#include <unistd.h>

#include <string>

#include "ipc/io.h"
#include "platform/local_service.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/string8.h"

namespace {

using platform::String16;

class Kept : public platform::LocalService {
 public:
  Kept() : LocalService(String16("pelquin.test.IKept")) {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::sp<platform::ServiceManager> manager = platform::connectServiceManager(argv[1]);
  if (!manager) return 1;
  manager->setRegistrationListener([](const String16& name, int32_t status) {
    const std::string line = std::string(platform::String8::fromUtf16(name).view()) + " " +
                             platform::statusName(status) + "\n";
    (void)platform::writeAll(STDOUT_FILENO, line.data(), line.size());
  });
  const platform::sp<platform::IBinder> service = platform::sp<Kept>::make();
  if (manager->registerService(String16("kept"), service) != platform::STATUS_OK ||
      manager->registerService(String16("dropped"), service) != platform::STATUS_OK ||
      manager->unregisterService(String16("dropped")) != platform::STATUS_OK) {
    return 2;
  }
  // The names must outlive the manager object.
  manager.clear();
  if (platform::writeAll(STDOUT_FILENO, "ready\n", 6) != platform::STATUS_OK) return 1;
  platform::serveForever();
}
