// Parcel: the marshalling buffer that carries a transaction's data and reply.
//
// A parcel is a sequence of little-endian values, each 4-byte aligned, plus a
// table of the offsets at which object references were written. The layout
// of every value is documented in docs/wire-format.md.
//
// Writes append at the end. A write that would take the parcel past
// PARCEL_MAX_BYTES fails with STATUS_PARCEL_TOO_LARGE, leaves the data as it
// was and marks the parcel failed: every later write fails the same way and
// the parcel cannot be sent, so a half-written parcel never leaves the
// process.
//
// Reads start at the read position (0 for a new parcel) and advance it. They
// are bounds-checked: a read that fails returns its status, stores a defined
// empty value (0, the empty string, a null reference) and leaves the position
// where it was. Reads are const because they do not change the contents; the
// position is the only state they move, so a parcel must not be read from
// two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/export.h"
#include "platform/ref_base.h"

namespace platform {

class IBinder;
class String16;
class TextOutput;

class PELQUIN_PLATFORM_API Parcel {
 public:
  Parcel() = default;
  Parcel(const Parcel&) = default;
  Parcel& operator=(const Parcel&) = default;
  Parcel(Parcel&&) noexcept = default;
  Parcel& operator=(Parcel&&) noexcept = default;

  const uint8_t* data() const { return data_.data(); }
  size_t dataSize() const { return data_.size(); }
  size_t objectCount() const { return objects_.size(); }
  size_t dataPosition() const { return position_; }
  // Moves the read position; a position past the end makes every read fail.
  void setDataPosition(size_t position) const { position_ = position; }

  // Empties the parcel and clears its failed mark.
  void clear();

  // STATUS_OK, or STATUS_PARCEL_TOO_LARGE once a write has failed.
  [[nodiscard]] int32_t writeStatus() const { return writeStatus_; }

  int32_t writeInt32(int32_t value);
  int32_t writeUint32(uint32_t value);
  int32_t writeString16(const String16& text);
  // The absent string: an int32 -1 where the length would be.
  int32_t writeNullString16();
  // The call header: a marker word and the interface name, which the service
  // checks with enforceInterface().
  int32_t writeInterfaceToken(const String16& interfaceName);
  // A null reference, or a reference to a live object: a service hosted by
  // this process (which starts serving it) or a reference read from another
  // parcel. Other IBinder implementations give STATUS_BAD_TYPE.
  int32_t writeStrongBinder(const sp<IBinder>& object);
  // Appends all of `other`'s data and object references.
  int32_t appendFrom(const Parcel& other);

  [[nodiscard]] int32_t readInt32(int32_t* value) const;
  [[nodiscard]] int32_t readInt32() const;  // 0 when the read fails
  [[nodiscard]] int32_t readUint32(uint32_t* value) const;
  // The absent string reads as the empty string with STATUS_OK.
  [[nodiscard]] int32_t readString16(String16* text) const;
  [[nodiscard]] String16 readString16() const;  // empty when the read fails
  [[nodiscard]] int32_t readStrongBinder(sp<IBinder>* object) const;
  [[nodiscard]] sp<IBinder> readStrongBinder() const;  // null when the read fails
  // Reads a call header; STATUS_WRONG_INTERFACE when it names another
  // interface.
  [[nodiscard]] int32_t enforceInterface(const String16& interfaceName) const;

  // Replaces the contents with raw bytes that carry no object references,
  // for tools and tests. Fails with STATUS_PARCEL_TOO_LARGE past the limit.
  [[nodiscard]] int32_t setData(const uint8_t* bytes, size_t size);

  // A text rendering of the whole parcel, whatever the read position: its
  // size, every byte as 32-bit words in the order they were written, a gloss
  // in which text is readable and every other byte is '.', and object
  // references marked as such. The last line has no newline. No byte of the
  // data reaches `out` unescaped. `flags` is reserved and must be 0.
  void print(TextOutput& out, uint32_t flags = 0) const;

 private:
  friend class ParcelAccess;

  // Checks that `extra` more bytes fit after the data is padded to a
  // multiple of 4; on failure marks the parcel failed and returns the status.
  [[nodiscard]] int32_t reserve(size_t extra);
  // Pads the data to a multiple of 4 and appends `size` zero bytes, returning
  // where they start. Requires a successful reserve(size).
  uint8_t* grow(size_t size);
  // The next `size` bytes, advancing the position; null with
  // STATUS_NOT_ENOUGH_DATA, and the position unchanged, when fewer remain.
  [[nodiscard]] const uint8_t* readBytes(size_t size, int32_t* status) const;

  std::vector<uint8_t> data_;
  // Offsets of object references in data_, ascending.
  std::vector<uint32_t> objects_;
  mutable size_t position_ = 0;
  int32_t writeStatus_ = 0;
};

}  // namespace platform
