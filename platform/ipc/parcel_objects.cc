// The members of Parcel that turn live objects into references and back.
// They live here, above base/, because writing a service of this process
// starts hosting it and reading a reference may make a proxy: the rest of
// the parcel (base/parcel.cc) knows references only as bytes.
#include "base/parcel_access.h"
#include "base/wire_format.h"
#include "ipc/object_refs.h"
#include "platform/ibinder.h"
#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {

int32_t Parcel::writeStrongBinder(const sp<IBinder>& object) {
  // The size is checked first: making the reference may start hosting the
  // object, which should not happen for a write that then fails.
  if (int32_t status = reserve(REFERENCE_BYTES); status != STATUS_OK) return status;
  WireReference reference;
  if (int32_t status = referenceFor(object, &reference); status != STATUS_OK) return status;
  return ParcelAccess::writeReference(this, reference);
}

int32_t Parcel::readStrongBinder(sp<IBinder>* object) const {
  object->clear();
  const size_t start = position_;
  WireReference reference;
  if (int32_t status = ParcelAccess::readReference(*this, &reference); status != STATUS_OK) {
    return status;
  }
  if (int32_t status = objectFor(reference, object); status != STATUS_OK) {
    object->clear();
    position_ = start;
    return status;
  }
  return STATUS_OK;
}

sp<IBinder> Parcel::readStrongBinder() const {
  sp<IBinder> object;
  // This form's contract: a failed read gives null.
  (void)readStrongBinder(&object);
  return object;
}

}  // namespace platform
