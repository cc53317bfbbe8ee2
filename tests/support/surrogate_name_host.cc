// surrogate-name-host PROGRAM ARG...: registers services under names that
// hold lone surrogates, which no UTF-8 command line can give, then runs
// PROGRAM in its own place. Run under pelquin-sandbox, so that PROGRAM sees
// the names. The names are listed in SURROGATE_NAMES below.

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/local_service.h"
#include "platform/service_manager.h"
#include "platform/string16.h"
#include "tests/support/forked_host.h"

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
  const bool registered = testkit::startForkedHost([](platform::UniqueFd ready) {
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
    if (status != 0 || !testkit::signalHostReady(std::move(ready))) _exit(1);
    platform::serveForever();
  });
  if (!registered) {
    std::fputs("surrogate-name-host: the names could not be registered\n", stderr);
    return 1;
  }
  execv(argv[1], argv + 1);
  std::perror("surrogate-name-host: execv");
  return 127;
}
