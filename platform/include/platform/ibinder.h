// IBinder: a reference to an object that answers transactions, whether it
// lives in this process or in another.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/ref_base.h"

namespace platform {

class Parcel;

// How one call is made.
struct CallOptions {
  // Give up with STATUS_TIMED_OUT when the reply has not come within this
  // many milliseconds; 0 waits for as long as the object takes. A call that
  // timed out may still run in the object: only the wait is bounded. Calls
  // to an object of this process run directly and ignore it. The
  // interface-name query gives up sooner after a silent host: at once when
  // its own host let one pass its deadline in this process, and after
  // INTERFACE_QUERY_SHORT_TIMEOUT_MS when another host of the same owner
  // uid, other than root, did (limits.h says for how long).
  int timeoutMs = 0;
};

class PELQUIN_PLATFORM_API IBinder : public RefBase {
 public:
  // A synchronous two-way call: sends `code` with `data` to the object and
  // returns once its reply has arrived. `reply` is emptied first; it receives
  // what the object wrote, also when the object returns a non-zero status.
  // Returns the object's status, or a platform status when the call could not
  // be made (STATUS_PEER_GONE, STATUS_BAD_PARCEL, STATUS_PARCEL_TOO_LARGE for
  // a parcel over the limit or one whose writes failed, ...), with `reply`
  // empty then. Before it waits it flushes aout and aerr. Never retries.
  // `reply` may be `data` itself: the request is taken as it stands first.
  // `flags` are handed to the object as they are; the platform defines none.
  // Thread-safe: any number of threads may call one reference at once.
  [[nodiscard]] int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                        uint32_t flags = 0) {
    return sendTransaction(code, data, reply, flags, CallOptions());
  }
  // The same call made as `options` say.
  [[nodiscard]] virtual int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                                uint32_t flags, const CallOptions& options) = 0;

 protected:
  IBinder() = default;
  ~IBinder() override = default;
};

}  // namespace platform
