// RemoteObject: a reference to an object hosted by another process.
#pragma once

#include "base/wire_format.h"
#include "platform/ibinder.h"

namespace platform {

class RemoteObject : public IBinder {
 public:
  explicit RemoteObject(const WireReference& reference) : reference_(reference) {}

  const WireReference& reference() const { return reference_; }

  using IBinder::sendTransaction;
  // Calls over one of the calling thread's connections to the host (see
  // callHost). A connection on which the call failed in transport is
  // closed, never reused. An interface-name query with a deadline fails at
  // once, or waits less, when the host or another of its owner uid has let
  // one pass its deadline in this process (silent_hosts.h).
  [[nodiscard]] int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                        uint32_t flags, const CallOptions& options) override;

 private:
  const WireReference reference_;
};

}  // namespace platform
