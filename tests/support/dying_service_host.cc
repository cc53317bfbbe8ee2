// dying-service-host PROGRAM ARG...: registers a service named "dying" whose
// process ends in the middle of every call it is sent, then runs PROGRAM in
// its own place. Run under pelquin-sandbox, so that PROGRAM (pelquin) sees
// the service and its standard streams.
//
// The service lives in a forked child, so that its death leaves PROGRAM
// running; the child dies with this process if PROGRAM ends first.

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/string16.h"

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
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    // The name stays registered only while this connection is open, so the
    // reference is held until the process ends.
    const platform::sp<platform::ServiceManager> serviceManager = platform::defaultServiceManager();
    if (serviceManager == nullptr) _exit(1);
    const int32_t status = serviceManager->registerService(platform::String16("dying"),
                                                           platform::sp<DyingService>::make());
    const char byte = status == 0 ? '1' : '0';
    if (write(ready[1], &byte, 1) != 1 || status != 0) _exit(1);
    close(ready[1]);
    platform::serveForever();
  }
  close(ready[1]);
  char byte = 0;
  ssize_t n;
  do {
    n = read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || byte != '1') {
    std::fputs("dying-service-host: the service could not be registered\n", stderr);
    return 1;
  }
  execv(argv[1], argv + 1);
  std::perror("dying-service-host: execv");
  return 127;
}
