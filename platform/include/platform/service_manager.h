// ServiceManager: the registry of named services, kept by the service-manager
// daemon (pelquin-registryd) and reached over a Unix domain socket.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ibinder.h"
#include "platform/ref_base.h"
#include "platform/string16.h"
#include "platform/vector.h"

namespace platform {

class Parcel;
sp<class ServiceManager> connectServiceManager(const char* endpoint);

class ServiceManager : public RefBase {
 public:
  // The service registered under `name`, or null when there is none (or the
  // registry cannot be asked). Answers at once; never waits for the name to
  // appear.
  sp<IBinder> lookupService(const String16& name);
  // The same, telling a failed request apart from an unknown name: STATUS_OK
  // with a null *service means that nothing is registered under `name`.
  int32_t lookupService(const String16& name, sp<IBinder>* service);

  // Every registered name, sorted by UTF-16 code units; empty when the
  // registry cannot be asked.
  Vector<String16> listServiceNames();
  int32_t listServiceNames(Vector<String16>* names);

  // Registers `service` under `name`. The name stays registered for as long
  // as this ServiceManager's connection to the daemon is open, that is until
  // the last reference to it goes or the process exits. Statuses:
  // STATUS_BAD_NAME, STATUS_NAME_TAKEN (held by another connection),
  // STATUS_LIMIT_REACHED, STATUS_BAD_TYPE (an object the platform cannot
  // send), STATUS_PEER_GONE (the daemon is gone).
  int32_t registerService(const String16& name, const sp<IBinder>& service);
  // Gives up a name that this connection holds: STATUS_NOT_OWNER otherwise.
  int32_t unregisterService(const String16& name);

  // Whether the connection to the daemon still stands, without waiting.
  bool isConnected();

  ~ServiceManager() override;

 private:
  friend class sp<ServiceManager>;
  friend sp<ServiceManager> connectServiceManager(const char* endpoint);
  ServiceManager();

  // One request to the daemon over this manager's connection.
  int32_t call(uint32_t code, const Parcel& data, Parcel* reply);

  struct State;
  std::unique_ptr<State> state_;
};

// The process's reference to the service manager at the endpoint that
// PELQUIN_REGISTRY names, or DEFAULT_REGISTRY_ENDPOINT when it is unset.
// Makes one immediate attempt to connect and returns null when nothing
// answers: no waiting, no retries. While a reference is connected, later
// calls return the same one.
sp<ServiceManager> defaultServiceManager();

// The same for an explicit socket path; a fresh connection each time.
sp<ServiceManager> connectServiceManager(const char* endpoint);

}  // namespace platform
