// echo-example: a complete service written against the installed platform
// library. It registers one service, "echo-example", that answers
//
//   1 SAY (string text) -> the same text
//
// and then serves until SIGTERM or SIGINT. Build it with the CMakeLists.txt
// beside it, or with one line:
//
//   g++ -std=c++20 echo_example.cc $(pkg-config --cflags --libs pelquin-platform)
#include <cstdint>

#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"

namespace {

class EchoExample : public platform::LocalService {
 public:
  static constexpr uint32_t SAY = 1;

  EchoExample() : LocalService(platform::String16("pelquin.example.IEcho")) {}

 protected:
  // Calls come from several clients at once; this one keeps no state.
  int32_t onTransaction(uint32_t code, const platform::Parcel& data, platform::Parcel* reply,
                        uint32_t /*flags*/) override {
    // Every call starts with the interface token, which `pelquin call`
    // writes for you.
    if (int32_t status = data.enforceInterface(interfaceName()); status != platform::STATUS_OK) {
      return status;
    }
    if (code != SAY) return platform::STATUS_UNKNOWN_CODE;
    platform::String16 text;
    if (int32_t status = data.readString16(&text); status != platform::STATUS_OK) return status;
    return reply->writeString16(text);
  }
};

}  // namespace

int main() {
  platform::sp<platform::ServiceManager> manager = platform::defaultServiceManager();
  if (manager == nullptr) {
    platform::aerr << "echo-example: no service manager\n";
    return 1;
  }
  const int32_t status = manager->registerService(platform::String16("echo-example"),
                                                  platform::sp<EchoExample>::make());
  if (status != platform::STATUS_OK) {
    platform::aerr << "echo-example: cannot register: " << platform::statusName(status) << "\n";
    return 1;
  }
  // One line once the name is registered, for whoever waits for the service.
  platform::aout << "echo-example: ready\n";
  platform::flushTextOutput();
  // The name stays registered while `manager`'s connection is open, which is
  // until the process ends.
  platform::serveForever();
}
