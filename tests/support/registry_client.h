// A raw-frame client of pelquin-registryd, for tests that speak to the
// daemon itself rather than through the platform's ServiceManager: each call
// is one request frame and one reply frame on one connection, with the
// connection left exactly as the daemon left it. Asserts nothing, so that
// other threads and other processes may use it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "platform/parcel.h"
#include "platform/string16.h"

namespace testkit {

// The host id that a test's references carry unless it gives its own; the
// daemon only stores it and hands it back.
inline constexpr uint64_t TEST_HOST_ID = 42;

// A reply, or why there is none.
struct RegistryReply {
  // The transport's status when the exchange failed, STATUS_BAD_PARCEL when
  // the answer was not a reply frame, otherwise the reply's own status.
  int32_t status = 0;
  platform::Parcel data;
};

// The body of a lookup or unregister request.
platform::Parcel nameParcel(const platform::String16& name);

// The body of a register request: `name` for the object `objectId` of host
// `hostId`, owned by this process's effective uid (the only one the daemon
// accepts from it).
platform::Parcel registerRequest(const platform::String16& name, uint32_t objectId,
                                 uint64_t hostId = TEST_HOST_ID);

class RegistryClient {
 public:
  // Connects to the daemon at `endpoint` (a socket path). A daemon that
  // never answers fails a receive after 10 seconds instead of hanging the
  // test. connected() is false when nobody answered.
  explicit RegistryClient(const std::string& endpoint);
  // Speaks over an established connection.
  explicit RegistryClient(platform::UniqueFd connection);

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Sends one request frame to `object` (the registry's own by default).
  int32_t send(uint32_t code, const platform::Parcel& data,
               uint32_t object = platform::REGISTRY_OBJECT_ID);
  // Waits for the next frame.
  RegistryReply receive();
  // send, then receive.
  RegistryReply call(uint32_t code, const platform::Parcel& data,
                     uint32_t object = platform::REGISTRY_OBJECT_ID);

  // Registers `name` for `objectId` of `hostId`: the reply's status.
  int32_t registerName(const platform::String16& name, uint32_t objectId = 1,
                       uint64_t hostId = TEST_HOST_ID);
  // The object id registered under `name`: 0 for none, -1 when the request
  // failed.
  int64_t lookup(const platform::String16& name);
  // Every registered name, page by page; *status (when given) is the first
  // failure's, which ends the listing early.
  std::vector<platform::String16> list(int32_t* status = nullptr);

  // Waits until the daemon closes the connection (true) or sends something
  // (false).
  bool closedByPeer();

 private:
  platform::UniqueFd fd_;
};

}  // namespace testkit
