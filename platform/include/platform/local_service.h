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
//   platform::sp<platform::ServiceManager> manager = platform::defaultServiceManager();
//   if (manager == nullptr ||
//       manager->registerService(platform::String16("clock"), platform::sp<Clock>::make()) !=
//           platform::STATUS_OK) {
//     return 1;
//   }
//   platform::serveForever();
//
// Threading: the first time a service is written into a parcel (registering
// it does that), the process starts hosting (hosting.h): a fixed set of
// threads serves every client connection, one call at a time per
// connection, and runs handlers on at most HostLimits::handlerThreads of
// them at once. Calls from different clients therefore run concurrently,
// also on the same service: onTransaction() must be thread-safe. A handler
// learns who called with callingCredentials() (credentials.h). The
// interface-name query is answered by the platform from the name given to
// the constructor, without running service code, so a busy handler never
// holds it up. The hosting threads run with SIGPIPE blocked, so that a log
// line written into a closed pipe cannot end the process: a handler's own
// write into a closed pipe fails there with EPIPE too. A hosted service
// stays alive until the process exits.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/export.h"
#include "platform/ibinder.h"
#include "platform/string16.h"

namespace platform {

class PELQUIN_PLATFORM_API LocalService : public IBinder {
 public:
  // The interface the service implements; empty for one that names none.
  const String16& interfaceName() const { return interfaceName_; }
  bool namesInterface() const { return namesInterface_; }

  using IBinder::sendTransaction;
  // An in-process call: dispatched directly, with the same rules as a call
  // from another process (the interface query answered by the platform, the
  // parcel limit checked, aout and aerr flushed). A timeout does not apply.
  [[nodiscard]] int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                        uint32_t flags, const CallOptions& options) final;

 protected:
  // `interfaceName` is what the platform answers to INTERFACE_NAME_QUERY_CODE
  // for this service, fixed for its life; std::nullopt names no interface:
  // the query then gets STATUS_UNKNOWN_CODE and listings show the service
  // without one.
  explicit LocalService(std::optional<String16> interfaceName);
  ~LocalService() override = default;

  // Handles a transaction: every code but INTERFACE_NAME_QUERY_CODE, which
  // never reaches it. The default answers STATUS_UNKNOWN_CODE.
  [[nodiscard]] virtual int32_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                              uint32_t flags);

 private:
  friend class ObjectHost;

  // The platform's answer to INTERFACE_NAME_QUERY_CODE.
  [[nodiscard]] int32_t answerInterfaceQuery(Parcel* reply) const;
  // Runs one incoming call of this process: the interface query is answered
  // by the platform, every other code goes to onTransaction().
  [[nodiscard]] int32_t dispatch(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

  const String16 interfaceName_;
  const bool namesInterface_;
};

// Blocks the calling thread for good while the process's hosting threads
// serve. A service program calls it from main() once its services are
// registered; SIGTERM or SIGINT ends the process, and the service manager
// forgets its names as soon as its connection closes. A program that stops
// on its own terms uses serve() and stopServing() (hosting.h) instead.
[[noreturn]] PELQUIN_PLATFORM_API void serveForever();

}  // namespace platform
