// LocalService: the base of every service that this process hosts.
//
// A program defines a service by deriving from LocalService, giving the
// interface name and overriding onTransaction(), then registers it:
//
//   class Clock : public platform::LocalService {
//    public:
//     Clock() : LocalService(platform::String16("pelquin.demo.IClock")) {}
//    protected:
//     int32_t onTransaction(uint32_t code, const platform::Parcel& data,
//                           platform::Parcel* reply, uint32_t flags) override;
//   };
//   platform::defaultServiceManager()->registerService(platform::String16("clock"),
//                                                      platform::sp<Clock>::make());
//   platform::serveForever();
//
// Threading: the first time a service is written into a parcel (registering
// it does that), the process starts hosting: it listens on an endpoint of its
// own and serves each client connection on a thread of its own, one call at
// a time per connection. Calls from different clients therefore run
// concurrently, also on the same service: onTransaction() must be
// thread-safe. The interface-name query is answered on the connection's
// thread without waiting for any handler, so a busy one never holds it up.
// The hosting threads run with SIGPIPE blocked, so that a log line written
// into a closed pipe cannot end the process: a handler's own write into a
// closed pipe fails there with EPIPE too. A hosted service stays alive until
// the process exits.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/ibinder.h"
#include "platform/string16.h"

namespace platform {

class PELQUIN_PLATFORM_API LocalService : public IBinder {
 public:
  const String16& interfaceName() const { return interfaceName_; }

  using IBinder::sendTransaction;
  // An in-process call: dispatched directly, with the same rules as a call
  // from another process (the interface query answered by the platform, the
  // parcel limit checked, aout and aerr flushed). A timeout does not apply.
  int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                          const CallOptions& options) final;

 protected:
  explicit LocalService(String16 interfaceName);
  ~LocalService() override = default;

  // Handles a transaction. The default answers STATUS_UNKNOWN_CODE.
  virtual int32_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

  // Answers INTERFACE_NAME_QUERY_CODE. The default writes interfaceName() as
  // the reply's first string and returns STATUS_OK; override it to answer
  // otherwise (a non-zero status hides the interface from listings).
  virtual int32_t onInterfaceQuery(Parcel* reply);

 private:
  friend class ObjectHost;

  // Runs one incoming call, from another process or this one: the interface
  // query goes to onInterfaceQuery(), every other code to onTransaction().
  int32_t dispatch(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

  const String16 interfaceName_;
};

// Blocks the calling thread for good while the process's hosting threads
// serve. A service program calls it from main() once its services are
// registered; SIGTERM or SIGINT ends the process, and the service manager
// forgets its names as soon as its connection closes.
[[noreturn]] PELQUIN_PLATFORM_API void serveForever();

}  // namespace platform
