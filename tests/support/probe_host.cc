// probe-host: see probe_host.h.
#include "tests/support/probe_host.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/wire_format.h"
#include "ipc/io.h"
#include "ipc/object_refs.h"
#include "platform/limits.h"
#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"

namespace {

using platform::Parcel;
using platform::String16;

// A LocalService under probe::INTERFACE whose onTransaction answers the probe codes; whatever
// status a case returns becomes the transaction's status.
class ProbeService : public platform::LocalService {
 public:
  ProbeService() : LocalService(String16(probe::INTERFACE)) {}

 protected:
  int32_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    char byte = 1;
    switch (code) {
      case probe::ECHO_INT:
        // Reads the int32 from the data and returns the status of writing it back.
        return reply->writeInt32(data.readInt32());
      case probe::THREAD_ID:
        // The Linux thread id from gettid, so that a test can tell which thread served a call.
        return reply->writeInt32(static_cast<int32_t>(::syscall(SYS_gettid)));
      case probe::HANG:
        (void)platform::writeAll(probe::ENTERED_FD, &byte, 1);
        // Never leaves: the call is signalled as entered and then held until the process is
        // killed.
        for (;;) ::pause();
      case probe::OVERSIZED_REPLY:
        // The units of this first string alone take PARCEL_MAX_BYTES - 16 bytes, so the 14 units
        // (28 bytes) of the second carry the reply past the limit.
        reply->writeString16(String16(std::u16string(platform::PARCEL_MAX_BYTES / 2 - 8, u'x')));
        reply->writeString16(String16("past the limit"));
        return platform::STATUS_OK;
      case probe::WAIT_FOR_RELEASE:
        (void)platform::writeAll(probe::ENTERED_FD, &byte, 1);
        // A blocking read: one byte means release, while end of file or an error gives
        // STATUS_UNKNOWN_ERROR.
        return ::read(probe::RELEASE_FD, &byte, 1) == 1 ? platform::STATUS_OK
                                                        : platform::STATUS_UNKNOWN_ERROR;
      default:
        // Any other code.
        return platform::STATUS_UNKNOWN_CODE;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--broken-stderr") == 0) {
    int ends[2];
    // Standard error becomes the write end of a new pipe; with both original ends closed, no
    // descriptor keeps the read end, so the pipe has no reader.
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) return 1;
    ::close(ends[0]);
    ::close(ends[1]);
  } else if (argc != 1) {
    // Any other argument list exits with 2.
    return 2;
  }
  platform::WireReference reference;
  auto service = platform::sp<ProbeService>::make();
  if (platform::referenceFor(service, &reference) != platform::STATUS_OK) return 1;
  // The reference goes out once the host listens: that is its readiness.
  if (platform::writeAll(probe::READY_FD, &reference, sizeof(reference)) != platform::STATUS_OK) {
    return 1;
  }
  ::close(probe::READY_FD);
  platform::serveForever();
}
