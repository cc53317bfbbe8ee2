// dying-service-host PROGRAM ARG...: registers a service named "dying" whose
// process ends in the middle of every call it is sent, then runs PROGRAM in
// its own place. Run under pelquin-sandbox, so that PROGRAM (pelquin) sees
// the service and its standard streams.
//
// The service lives in a forked child, so that its death leaves PROGRAM
// running; the child dies with this process if PROGRAM ends first.

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/string16.h"
#include "tests/support/forked_host.h"

namespace {

class DyingService : public platform::LocalService {
 public:
  DyingService() : LocalService(platform::String16("pelquin.test.IDying")) {}

 protected:
  int32_t onTransaction(uint32_t, const platform::Parcel&, platform::Parcel*, uint32_t) override {
    _exit(0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: dying-service-host PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const bool registered = testkit::startForkedHost([](platform::UniqueFd ready) {
    // The name stays registered only while this connection is open, so the
    // reference is held until the process ends.
    const platform::sp<platform::ServiceManager> serviceManager = platform::defaultServiceManager();
    if (serviceManager == nullptr) _exit(1);
    const int32_t status = serviceManager->registerService(platform::String16("dying"),
                                                           platform::sp<DyingService>::make());
    if (status != 0 || !testkit::signalHostReady(std::move(ready))) _exit(1);
    platform::serveForever();
  });
  if (!registered) {
    std::fputs("dying-service-host: the service could not be registered\n", stderr);
    return 1;
  }
  execv(argv[1], argv + 1);
  std::perror("dying-service-host: execv");
  return 127;
}
