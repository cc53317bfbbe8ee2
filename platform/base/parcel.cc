/*
 * Writes typed values into a Parcel's byte buffer and reads them back from a cursor, position_.
 * Each write pads the current end to a multiple of four, checks the size with reserve() and only
 * then extends the buffer with grow(). The write status is sticky: once a write would pass
 * PARCEL_MAX_BYTES, every later write returns that status until clear(). A failed read leaves
 * position_ where it was. ParcelAccess reaches into the private buffer to lend and release
 * storage, to check received data and reference offsets, and to write and read references.
 */
#include "platform/parcel.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <utility>

#include "base/parcel_access.h"
#include "base/wire_coding.h"
#include "base/wire_format.h"
#include "platform/limits.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"

namespace platform {

namespace {

// Writes the length word and then each unit as two bytes into space that the caller has already
// sized and grown; the padding after the last unit stays as grow() zero-filled it.
void putString16(uint8_t* at, std::u16string_view units) {
  storeWord(at, static_cast<uint32_t>(units.size()));
  at += 4;
  for (char16_t unit : units) {
    storeUnit(at, unit);
    at += 2;
  }
}

}  // namespace

// Only here does a failed write status go back to STATUS_OK.
void Parcel::clear() {
  data_.clear();
  objects_.clear();
  position_ = 0;
  writeStatus_ = STATUS_OK;
}

// Changes no data: it checks that `extra` bytes fit after the padded end, with a subtraction that
// cannot overflow. On failure it records the status, so every later write fails too.
int32_t Parcel::reserve(size_t extra) {
  if (writeStatus_ != STATUS_OK) return writeStatus_;
  const size_t start = padTo4(data_.size());
  if (start > PARCEL_MAX_BYTES || extra > PARCEL_MAX_BYTES - start) {
    writeStatus_ = STATUS_PARCEL_TOO_LARGE;
    return writeStatus_;
  }
  return STATUS_OK;
}

// reserve(size) must have succeeded just before, as the assert restates. With 6 bytes held,
// grow(4) zero-fills up to 12 bytes and returns a pointer to offset 8.
uint8_t* Parcel::grow(size_t size) {
  const size_t start = padTo4(data_.size());
  assert(writeStatus_ == STATUS_OK && start <= PARCEL_MAX_BYTES &&
         size <= PARCEL_MAX_BYTES - start);
  data_.resize(start + size, 0);
  return data_.data() + start;
}

const uint8_t* Parcel::readBytes(size_t size, int32_t* status) const {
  // The first test keeps data_.size() - position_ from wrapping; with too few bytes left, null is
  // returned and the cursor stays.
  if (position_ > data_.size() || size > data_.size() - position_) {
    *status = STATUS_NOT_ENOUGH_DATA;
    return nullptr;
  }
  const uint8_t* at = data_.data() + position_;
  position_ += size;
  *status = STATUS_OK;
  return at;
}

int32_t Parcel::writeInt32(int32_t value) { return writeUint32(static_cast<uint32_t>(value)); }

int32_t Parcel::writeUint32(uint32_t value) {
  if (int32_t status = reserve(4); status != STATUS_OK) return status;
  storeWord(grow(4), value);
  return STATUS_OK;
}

int32_t Parcel::writeString16(const String16& text) {
  const size_t size = stringBytes(text.size());
  // The length word and units are checked as one size before any byte is added, so a refused
  // string leaves nothing behind.
  if (int32_t status = reserve(size); status != STATUS_OK) return status;
  putString16(grow(size), text.view());
  return STATUS_OK;
}

// The length word -1 alone; readString16() reads it back as an empty string with success.
int32_t Parcel::writeNullString16() { return writeInt32(-1); }

int32_t Parcel::writeInterfaceToken(const String16& interfaceName) {
  const size_t size = stringBytes(interfaceName.size());
  // Checked as a whole so that a failure leaves no marker without its name.
  if (size == SIZE_MAX) return reserve(size);
  if (int32_t status = reserve(4 + size); status != STATUS_OK) return status;
  uint8_t* at = grow(4 + size);
  // The marker comes first so that enforceInterface() can refuse a parcel without one before
  // reading any string.
  storeWord(at, TOKEN_MARKER);
  putString16(at + 4, interfaceName.view());
  return STATUS_OK;
}

int32_t Parcel::appendFrom(const Parcel& other) {
  if (writeStatus_ != STATUS_OK) return writeStatus_;
  // A failed parcel is incomplete; what it is appended to must not be sent
  // either.
  if (other.writeStatus_ != STATUS_OK) {
    writeStatus_ = other.writeStatus_;
    return writeStatus_;
  }
  if (int32_t status = reserve(other.data_.size()); status != STATUS_OK) return status;
  // `other` may be this parcel, so its contents are copied before growing.
  const std::vector<uint8_t> bytes = other.data_;
  const std::vector<uint32_t> objects = other.objects_;
  // Offsets of the appended references are moved by where the appended data starts after padding:
  // a reference at 0 in `other`, appended after 10 bytes, is recorded at 12.
  const size_t start = padTo4(data_.size());
  uint8_t* at = grow(bytes.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  for (uint32_t offset : objects) objects_.push_back(static_cast<uint32_t>(start + offset));
  return STATUS_OK;
}

// The value is 0 on failure because readUint32 stores 0 then, and its status is passed on.
int32_t Parcel::readInt32(int32_t* value) const {
  uint32_t word = 0;
  const int32_t status = readUint32(&word);
  *value = static_cast<int32_t>(word);
  return status;
}

int32_t Parcel::readInt32() const {
  int32_t value = 0;
  // This form's contract: a failed read gives 0, which readInt32() stores.
  (void)readInt32(&value);
  return value;
}

int32_t Parcel::readUint32(uint32_t* value) const {
  int32_t status = STATUS_OK;
  const uint8_t* at = readBytes(4, &status);
  *value = at == nullptr ? 0 : loadWord(at);
  return status;
}

int32_t Parcel::readString16(String16* text) const {
  *text = String16();
  const size_t start = position_;
  int32_t length = 0;
  // The output was emptied first, so a failure and the null string (-1) both leave it empty.
  if (int32_t status = readInt32(&length); status != STATUS_OK) return status;
  if (length == -1) return STATUS_OK;
  if (length < 0) {
    position_ = start;
    return STATUS_BAD_PARCEL;
  }
  // The length is checked against what remains before anything is sized by
  // it, so a lying length costs no allocation.
  const size_t remaining = data_.size() - position_;
  const size_t units = static_cast<size_t>(length);
  // The first test keeps units * 2 from overflowing. With length 3, 8 bytes left pass (3 <= 4 and
  // padTo4(6) = 8 <= 8), while 6 bytes left fail because padTo4(6) = 8.
  if (units > remaining / 2 || padTo4(units * 2) > remaining) {
    position_ = start;
    return STATUS_NOT_ENOUGH_DATA;
  }
  int32_t status = STATUS_OK;
  const uint8_t* at = readBytes(padTo4(units * 2), &status);
  assert(at != nullptr);
  std::u16string decoded(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    decoded[i] = static_cast<char16_t>(loadUnit(at + 2 * i));
  }
  *text = String16(decoded);
  return STATUS_OK;
}

String16 Parcel::readString16() const {
  String16 text;
  // This form's contract: a failed read gives the empty string.
  (void)readString16(&text);
  return text;
}

// Reads what writeInterfaceToken() wrote. A wrong marker, an unreadable name or a different name
// each put the cursor back to where the token began, returning BAD_PARCEL, the read's own status
// or WRONG_INTERFACE.
int32_t Parcel::enforceInterface(const String16& interfaceName) const {
  const size_t start = position_;
  uint32_t marker = 0;
  if (int32_t status = readUint32(&marker); status != STATUS_OK) return status;
  if (marker != TOKEN_MARKER) {
    position_ = start;
    return STATUS_BAD_PARCEL;
  }
  String16 name;
  if (int32_t status = readString16(&name); status != STATUS_OK) {
    position_ = start;
    return status;
  }
  if (name != interfaceName) {
    position_ = start;
    return STATUS_WRONG_INTERFACE;
  }
  return STATUS_OK;
}

int32_t Parcel::setData(const uint8_t* bytes, size_t size) {
  // Both checks come before clear(), so a refused call leaves the parcel as it was.
  if (size > PARCEL_MAX_BYTES) return STATUS_PARCEL_TOO_LARGE;
  if (bytes == nullptr && size != 0) return STATUS_BAD_VALUE;
  clear();
  if (size != 0) data_.assign(bytes, bytes + size);
  return STATUS_OK;
}

// Takes the buffer's storage out and leaves the parcel cleared; the vector comes back empty but
// keeps its capacity, ready for lend().
std::vector<uint8_t> ParcelAccess::release(Parcel* parcel) {
  std::vector<uint8_t> buffer = std::move(parcel->data_);
  parcel->clear();
  buffer.clear();
  return buffer;
}

// Only the buffer's storage is used: both the parcel's old contents and the buffer's are dropped.
void ParcelAccess::lend(Parcel* parcel, std::vector<uint8_t> buffer) {
  parcel->clear();
  buffer.clear();
  parcel->data_ = std::move(buffer);
}

namespace {

// The checks of received data that hold whether or not it carries references.
[[nodiscard]] int32_t plainDataStatus(size_t size) {
  if (size > PARCEL_MAX_BYTES) return STATUS_PARCEL_TOO_LARGE;
  // Received data must be whole four-byte words; any other length is malformed.
  return size % 4 == 0 ? STATUS_OK : STATUS_BAD_PARCEL;
}

}  // namespace

int32_t ParcelAccess::adopt(Parcel* parcel, std::vector<uint8_t> data,
                            std::vector<uint32_t> objects) {
  parcel->clear();
  if (int32_t status = plainDataStatus(data.size()); status != STATUS_OK) return status;
  // Each reference takes REFERENCE_BYTES, so more offsets than could fit are refused before any is
  // looked at. This also makes data.size() - REFERENCE_BYTES below non-negative.
  if (objects.size() > data.size() / REFERENCE_BYTES) return STATUS_BAD_PARCEL;
  size_t next = 0;  // the lowest offset the next reference may have
  for (uint32_t offset : objects) {
    // Offsets must rise without two references overlapping, be word-aligned and leave a whole
    // reference before the end. readReference()'s binary_search needs this ascending order.
    if (offset < next || offset % 4 != 0 || offset > data.size() - REFERENCE_BYTES) {
      return STATUS_BAD_PARCEL;
    }
    const uint8_t* at = data.data() + offset;
    const uint32_t kind = loadWord(at);
    // A null reference must be all zero bytes, as writeReference() leaves one; any kind but null
    // or object is refused.
    if (kind == REFERENCE_NULL) {
      if (std::any_of(at, at + REFERENCE_BYTES, [](uint8_t byte) { return byte != 0; })) {
        return STATUS_BAD_PARCEL;
      }
    } else if (kind != REFERENCE_OBJECT) {
      return STATUS_BAD_PARCEL;
    }
    next = offset + REFERENCE_BYTES;
  }
  // The data is taken only after every offset has passed, so a refused parcel stays cleared.
  parcel->data_ = std::move(data);
  parcel->objects_ = std::move(objects);
  return STATUS_OK;
}

// This form and the next take data without references, so objects_ stays empty and readReference()
// refuses every position.
int32_t ParcelAccess::adopt(Parcel* parcel, const uint8_t* data, size_t size) {
  parcel->clear();
  if (int32_t status = plainDataStatus(size); status != STATUS_OK) return status;
  parcel->data_.assign(data, data + size);
  return STATUS_OK;
}

int32_t ParcelAccess::adopt(Parcel* parcel, std::vector<uint8_t>&& data) {
  parcel->clear();
  if (int32_t status = plainDataStatus(data.size()); status != STATUS_OK) return status;
  parcel->data_ = std::move(data);
  return STATUS_OK;
}

int32_t ParcelAccess::writeReference(Parcel* parcel, const WireReference& reference) {
  if (reference.kind != REFERENCE_NULL && reference.kind != REFERENCE_OBJECT) {
    return STATUS_BAD_VALUE;
  }
  if (int32_t status = parcel->reserve(REFERENCE_BYTES); status != STATUS_OK) return status;
  uint8_t* at = parcel->grow(REFERENCE_BYTES);
  // grow() has padded the data, so the reference starts where `at` does.
  parcel->objects_.push_back(static_cast<uint32_t>(at - parcel->data_.data()));
  // A null reference keeps the bytes as grow() zero-filled them, which is what adopt() demands of
  // one.
  if (reference.kind == REFERENCE_OBJECT) {
    storeWord(at, reference.kind);
    storeWord(at + 4, reference.objectId);
    // The 64-bit host id goes low word first, then high; readReference() joins them in the same
    // order.
    storeWord(at + 8, static_cast<uint32_t>(reference.hostId));
    storeWord(at + 12, static_cast<uint32_t>(reference.hostId >> 32));
    storeWord(at + 16, reference.ownerUid);
  }
  return STATUS_OK;
}

int32_t ParcelAccess::readReference(const Parcel& parcel, WireReference* reference) {
  *reference = WireReference();
  const size_t position = parcel.position_;
  // A reference can be read only at an offset where one was written or adopted, so plain data at
  // the cursor is never taken for one; the cursor then stays.
  if (!std::binary_search(parcel.objects_.begin(), parcel.objects_.end(), position)) {
    return STATUS_BAD_TYPE;
  }
  int32_t status = STATUS_OK;
  const uint8_t* at = parcel.readBytes(REFERENCE_BYTES, &status);
  if (at == nullptr) return status;
  reference->kind = loadWord(at);
  reference->objectId = loadWord(at + 4);
  reference->hostId = loadWord(at + 8) | static_cast<uint64_t>(loadWord(at + 12)) << 32;
  reference->ownerUid = loadWord(at + 16);
  return STATUS_OK;
}

}  // namespace platform
