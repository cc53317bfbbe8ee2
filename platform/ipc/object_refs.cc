/*
 * Converts between live IBinder objects and the WireReference values sent for them. referenceFor
 * builds the reference to send, publishing a LocalService in the process's ObjectHost. objectFor
 * turns a received reference back into an object. A reference whose host id matches the started
 * host resolves to the published service itself, not to a RemoteObject.
 */
#include "ipc/object_refs.h"

#include "ipc/object_host.h"
#include "ipc/remote_object.h"
#include "platform/local_service.h"
#include "platform/status.h"

namespace platform {

int32_t referenceFor(const sp<IBinder>& object, WireReference* reference) {
  *reference = WireReference{};
  if (!object) return STATUS_OK;
  if (auto* remote = dynamic_cast<RemoteObject*>(object.get())) {
    *reference = remote->reference();
    return STATUS_OK;
  }
  if (auto* local = dynamic_cast<LocalService*>(object.get())) {
    int32_t status = STATUS_OK;
    ObjectHost* host = ObjectHost::instance(&status);
    if (host == nullptr) return status;
    reference->kind = REFERENCE_OBJECT;
    reference->objectId = host->publish(sp<LocalService>(local));
    reference->hostId = host->hostId();
    reference->ownerUid = host->ownerUid();
    return STATUS_OK;
  }
  return STATUS_BAD_TYPE;
}

int32_t objectFor(const WireReference& reference, sp<IBinder>* object) {
  object->clear();
  switch (reference.kind) {
    case REFERENCE_NULL:
      return STATUS_OK;
    case REFERENCE_OBJECT: {
      ObjectHost* host = ObjectHost::ifStarted();
      if (host != nullptr && host->hostId() == reference.hostId) {
        // One of our own services: call it directly, not through a socket.
        *object = host->find(reference.objectId);
        // An id the host does not find gives STATUS_BAD_VALUE, with *object still null.
        return *object ? STATUS_OK : STATUS_BAD_VALUE;
      }
      *object = sp<RemoteObject>::make(reference);
      return STATUS_OK;
    }
    default:
      return STATUS_BAD_PARCEL;
  }
}

}  // namespace platform
