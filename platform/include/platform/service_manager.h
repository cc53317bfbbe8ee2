// ServiceManager: the registry of named services, kept by the service-manager
// daemon (pelquin-registryd) and reached over a Unix domain socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/export.h"
#include "platform/ibinder.h"
#include "platform/ref_base.h"
#include "platform/string16.h"
#include "platform/vector.h"

namespace platform {

class Parcel;
[[nodiscard]] PELQUIN_PLATFORM_API sp<class ServiceManager> connectServiceManager(
    const char* endpoint);

// Lookups and listings go over the manager's connection, or over one of the
// calling thread's own while another thread uses it. The daemon closes a
// user's idle connections to admit its new ones when the user is at its
// share (never one that holds registered names): a request that finds its
// connection so closed, unread, is sent once more on a fresh connection. A
// request that the daemon may have read is never sent twice.
class PELQUIN_PLATFORM_API ServiceManager : public RefBase {
 public:
  // The service registered under `name`, or null when there is none (or the
  // registry cannot be asked). Answers at once; never waits for the name to
  // appear.
  [[nodiscard]] sp<IBinder> lookupService(const String16& name);
  // The same, telling a failed request apart from an unknown name: STATUS_OK
  // with a null *service means that nothing is registered under `name`.
  [[nodiscard]] int32_t lookupService(const String16& name, sp<IBinder>* service);

  // Waits until a service is registered under `name`, for at most
  // `timeoutMs`, asking again every few milliseconds (at first) up to every
  // 100 ms. STATUS_OK with *service set once it is; STATUS_TIMED_OUT when the
  // time passed first; the status of a lookup that could not be asked
  // otherwise. For starting things in order: a client that needs a service
  // which is still starting, or a script (pelquin-sandbox --wait-for).
  [[nodiscard]] int32_t waitForService(const String16& name, int timeoutMs, sp<IBinder>* service);

  // Every registered name, sorted by UTF-16 code units; empty when the
  // registry cannot be asked.
  [[nodiscard]] Vector<String16> listServiceNames();
  [[nodiscard]] int32_t listServiceNames(Vector<String16>* names);

  // Registers `service` under `name`. The name stays registered until it is
  // given up with unregisterService() or the process exits, also when this
  // ServiceManager is dropped: the daemon keeps it for as long as the
  // connection that registered it is open, and the platform keeps that
  // connection. When the daemon goes (a crash, a restart, an upgrade), the
  // platform notices at once, connects again as soon as a service manager
  // accepts at the endpoint (retrying at most every REREGISTER_RETRY_MS), and
  // registers every name again; a name that another process took meanwhile,
  // or that the daemon now refuses, is logged and tried again every
  // REREGISTER_RETRY_MS until it is registered or given up. Statuses:
  // STATUS_BAD_NAME, STATUS_NAME_TAKEN (held by another connection),
  // STATUS_PERMISSION_DENIED (refused by the daemon's policy, or a reference
  // to another user's object), STATUS_LIMIT_REACHED, STATUS_BAD_TYPE (an
  // object the platform cannot send), STATUS_PEER_GONE (the daemon is gone),
  // STATUS_TIMED_OUT.
  [[nodiscard]] int32_t registerService(const String16& name, const sp<IBinder>& service);
  // Gives up a name that this connection holds: STATUS_NOT_OWNER otherwise.
  // The platform stops keeping it whatever the answer.
  [[nodiscard]] int32_t unregisterService(const String16& name);

  // Told the outcome of each registration that the platform makes again after
  // the daemon went: `status` is STATUS_OK once the name is registered again,
  // or why not (STATUS_NAME_TAKEN, STATUS_PERMISSION_DENIED, ...; the
  // platform keeps trying). Runs on the platform's registration thread, one
  // call at a time, never while a lock of the platform is held; it must not
  // block for long. Replaces any listener set before; an empty one removes it.
  using RegistrationListener = std::function<void(const String16& name, int32_t status)>;
  void setRegistrationListener(RegistrationListener listener);

  // Whether the connection to the daemon still stands, without waiting.
  [[nodiscard]] bool isConnected();

  ~ServiceManager() override;

  // The platform's own; opaque here.
  struct State;

 private:
  friend class sp<ServiceManager>;
  friend class RegistrationKeeper;
  friend sp<ServiceManager> connectServiceManager(const char* endpoint);
  ServiceManager();

  // One request to the daemon over this manager's connection.
  [[nodiscard]] int32_t call(uint32_t code, const Parcel& data, Parcel* reply);

  // Shared with the registration thread, which outlives this object while
  // names are held.
  std::shared_ptr<State> state_;
};

// The socket path of the service manager that this process uses: the
// environment variable PELQUIN_REGISTRY (REGISTRY_ENDPOINT_VARIABLE) when it
// is set and not empty, otherwise DEFAULT_REGISTRY_ENDPOINT. Read afresh at
// every call; the platform reads the variable nowhere else.
[[nodiscard]] PELQUIN_PLATFORM_API std::string registryEndpoint();

// The process's reference to the service manager at registryEndpoint().
// Makes one immediate attempt to connect and returns null when nothing
// answers: no waiting, no retries. While a reference is connected, later
// calls return the same one.
[[nodiscard]] PELQUIN_PLATFORM_API sp<ServiceManager> defaultServiceManager();

// The same for an explicit socket path; a fresh connection each time.
[[nodiscard]] PELQUIN_PLATFORM_API sp<ServiceManager> connectServiceManager(const char* endpoint);

}  // namespace platform
