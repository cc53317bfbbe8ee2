// surrogate-name-host PROGRAM ARG...: registers services under names that
// hold lone surrogates, which no UTF-8 command line can give, then runs
// PROGRAM in its own place. Run under pelquin-sandbox, so that PROGRAM sees
// the names. The names are listed in SURROGATE_NAMES below.

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/local_service.h"
#include "platform/service_manager.h"
#include "platform/string16.h"

namespace {

// A lone high surrogate, a lone low one between letters, a low one before
// a high one, and a proper pair with a backslash for contrast.
const char16_t* const SURROGATE_NAMES[] = {u"\xD800", u"a\xDC00z", u"b\xDFFF\xDBFFy",
                                           u"\\\xD83D\xDE00"};

class QuietService : public platform::LocalService {
 public:
  QuietService() : LocalService(platform::String16("pelquin.test.IQuiet")) {}

 protected:
  int32_t onTransaction(uint32_t, const platform::Parcel&, platform::Parcel*, uint32_t) override {
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: surrogate-name-host PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    // The names stay registered only while this connection is open.
    const platform::sp<platform::ServiceManager> serviceManager = platform::defaultServiceManager();
    if (serviceManager == nullptr) _exit(1);
    int32_t status = 0;
    for (const char16_t* name : SURROGATE_NAMES) {
      if (status == 0) {
        status = serviceManager->registerService(platform::String16(std::u16string_view(name)),
                                                 platform::sp<QuietService>::make());
      }
    }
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
    std::fputs("surrogate-name-host: the names could not be registered\n", stderr);
    return 1;
  }
  execv(argv[1], argv + 1);
  std::perror("surrogate-name-host: execv");
  return 127;
}
