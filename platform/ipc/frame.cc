#include "ipc/frame.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/parcel_access.h"
#include "base/wire_coding.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace platform {
namespace {

// How much of a frame's body a blocking receive asks for with its header:
// room for the small parcels most calls carry, little enough for the stack.
constexpr size_t EAGER_BODY_BYTES = 256;

}  // namespace

void encodeFrameHeader(const FrameHeader& header, uint8_t* bytes) {
  const uint32_t words[FRAME_HEADER_WORDS] = {FRAME_MAGIC,
                                              header.kind,
                                              header.target,
                                              header.code,
                                              header.flags,
                                              static_cast<uint32_t>(header.chain),
                                              static_cast<uint32_t>(header.chain >> 32),
                                              header.dataSize,
                                              header.objectCount};
  if constexpr (std::endian::native == std::endian::little) {
    // The wire's order already: one copy, where the byte-by-byte stores
    // cost every frame about a hundred instructions.
    std::memcpy(bytes, words, sizeof(words));
  } else {
    for (size_t i = 0; i < FRAME_HEADER_WORDS; ++i) storeWord(bytes + 4 * i, words[i]);
  }
}

uint32_t frameVersion(const uint8_t* bytes) {
  const uint32_t magic = loadWord(bytes);
  const uint32_t digit = magic >> FRAME_MAGIC_VERSION_SHIFT;
  if ((magic & 0x00FFFFFF) != FRAME_MAGIC_FAMILY || digit < '1' || digit > '9') return 0;
  return digit - '0';
}

std::vector<uint8_t> versionRefusal(uint32_t version) {
  if (version != 1) return {};
  // Version 1's reply: magic, kind, status, then four zero words (code,
  // flags, data size, object count).
  std::vector<uint8_t> bytes(FRAME_V1_HEADER_WORDS * 4, 0);
  storeWord(bytes.data(), FRAME_MAGIC_V1);
  storeWord(bytes.data() + 4, FRAME_REPLY);
  storeWord(bytes.data() + 8, static_cast<uint32_t>(STATUS_WRONG_VERSION));
  return bytes;
}

int32_t decodeFrameHeader(const uint8_t* bytes, size_t maxDataBytes, FrameHeader* header) {
  *header = FrameHeader{};
  if (loadWord(bytes) != FRAME_MAGIC) {
    return frameVersion(bytes) != 0 ? STATUS_WRONG_VERSION : STATUS_BAD_PARCEL;
  }
  FrameHeader decoded;
  decoded.kind = loadWord(bytes + 4);
  decoded.target = loadWord(bytes + 8);
  decoded.code = loadWord(bytes + 12);
  decoded.flags = loadWord(bytes + 16);
  decoded.chain = loadWord(bytes + 20) | uint64_t{loadWord(bytes + 24)} << 32;
  decoded.dataSize = loadWord(bytes + 28);
  decoded.objectCount = loadWord(bytes + 32);
  if (decoded.kind != FRAME_TRANSACTION && decoded.kind != FRAME_REPLY) return STATUS_BAD_PARCEL;
  if (decoded.dataSize > maxDataBytes || decoded.dataSize > PARCEL_MAX_BYTES) {
    return STATUS_PARCEL_TOO_LARGE;
  }
  if (decoded.dataSize % 4 != 0 || decoded.objectCount > decoded.dataSize / REFERENCE_BYTES) {
    return STATUS_BAD_PARCEL;
  }
  *header = decoded;
  return STATUS_OK;
}

int32_t parcelFromFrameBody(const FrameHeader& header, const uint8_t* body, size_t size,
                            Parcel* parcel) {
  if (size != header.bodySize()) return STATUS_BAD_PARCEL;
  std::vector<uint32_t> objects(header.objectCount);
  for (size_t i = 0; i < objects.size(); ++i) objects[i] = loadWord(body + 4 * i);
  const uint8_t* data = body + 4 * objects.size();
  return ParcelAccess::adopt(parcel, std::vector<uint8_t>(data, data + header.dataSize),
                             std::move(objects));
}

int32_t checkSendable(const Parcel& parcel) {
  if (parcel.writeStatus() != STATUS_OK || parcel.dataSize() > PARCEL_MAX_BYTES) {
    return STATUS_PARCEL_TOO_LARGE;
  }
  return parcel.dataSize() % 4 == 0 ? STATUS_OK : STATUS_BAD_PARCEL;
}

OutgoingFrame::OutgoingFrame(const FrameHeader& header, const Parcel& parcel) {
  const std::vector<uint32_t>& objects = ParcelAccess::objects(parcel);
  FrameHeader full = header;
  full.dataSize = static_cast<uint32_t>(parcel.dataSize());
  full.objectCount = static_cast<uint32_t>(objects.size());
  const size_t headBytes = FRAME_HEADER_BYTES + 4 * objects.size();
  const bool whole = headBytes + parcel.dataSize() <= sizeof(small_);
  uint8_t* head = small_;
  if (headBytes > sizeof(small_)) {
    large_.resize(headBytes);
    head = large_.data();
  }
  encodeFrameHeader(full, head);
  for (size_t i = 0; i < objects.size(); ++i) {
    storeWord(head + FRAME_HEADER_BYTES + 4 * i, objects[i]);
  }
  parts_[0] = {head, headBytes};
  if (parcel.dataSize() == 0) return;
  if (whole) {
    std::memcpy(head + headBytes, parcel.data(), parcel.dataSize());
    parts_[0].iov_len += parcel.dataSize();
    return;
  }
  parts_[1] = {const_cast<uint8_t*>(parcel.data()), parcel.dataSize()};
  partCount_ = 2;
}

int32_t sendFrame(int fd, uint32_t kind, uint32_t target, uint32_t code, uint32_t flags,
                  const Parcel& parcel, uint64_t chain, Deadline deadline) {
  int32_t sendable = checkSendable(parcel);
  if (sendable != STATUS_OK) return sendable;
  FrameHeader header;
  header.kind = kind;
  header.target = target;
  header.code = code;
  header.flags = flags;
  header.chain = chain;
  OutgoingFrame frame(header, parcel);
  return sendAllVectored(fd, frame.parts(), frame.partCount(), deadline);
}

int32_t receiveFrame(int fd, size_t maxDataBytes, FrameHeader* header, Parcel* parcel, PeerEnd* end,
                     Deadline deadline) {
  // The header and the start of the body are asked for at once, so that a
  // small frame, the common case, takes one receive. The peer sends nothing
  // past this frame before it has an answer, so nothing of another frame is
  // taken.
  uint8_t first[FRAME_HEADER_BYTES + EAGER_BODY_BYTES];
  size_t got = 0;
  int32_t status =
      receiveAtLeast(fd, first, FRAME_HEADER_BYTES, sizeof(first), &got, end, deadline);
  // An older peer refuses us in its own layout, shorter than our header, and
  // closes: what it left says why, which a bare PEER_GONE would hide.
  if (status == STATUS_PEER_GONE && got >= 4) {
    const uint32_t version = frameVersion(first);
    if (version != 0 && version != FRAME_PROTOCOL_VERSION) return STATUS_WRONG_VERSION;
  }
  if (status != STATUS_OK) return status;
  status = decodeFrameHeader(first, maxDataBytes, header);
  if (status != STATUS_OK) return status;
  const size_t early = got - FRAME_HEADER_BYTES;
  // More than a frame: the peer did not wait for its answer, and the stream
  // can no longer be followed.
  if (early > header->bodySize()) return STATUS_BAD_PARCEL;
  // Most replies carry no reference and come whole with their header.
  if (header->objectCount == 0 && early == header->dataSize) {
    return ParcelAccess::adopt(parcel, first + FRAME_HEADER_BYTES, early);
  }
  // Safe to allocate: the header's sizes were checked against the limits.
  std::vector<uint8_t> table(size_t{header->objectCount} * 4);
  // The parcel's own buffer is used again: a caller that makes call after
  // call with one reply parcel allocates nothing for small replies.
  std::vector<uint8_t> data = ParcelAccess::release(parcel);
  data.resize(header->dataSize);
  const uint8_t* next = first + FRAME_HEADER_BYTES;
  const size_t earlyTable = std::min(early, table.size());
  std::copy_n(next, earlyTable, table.data());
  std::copy_n(next + earlyTable, early - earlyTable, data.data());
  const size_t earlyData = early - earlyTable;
  // The rest of a larger frame follows.
  if (early < table.size() + data.size() &&
      ((status = receiveAll(fd, table.data() + earlyTable, table.size() - earlyTable, nullptr,
                            deadline)) != STATUS_OK ||
       (status = receiveAll(fd, data.data() + earlyData, data.size() - earlyData, nullptr,
                            deadline)) != STATUS_OK)) {
    // The header came, so however the peer went, it went midway.
    if (end != nullptr && status == STATUS_PEER_GONE) *end = PeerEnd::MIDWAY;
    return status;
  }
  std::vector<uint32_t> objects(header->objectCount);
  for (size_t i = 0; i < objects.size(); ++i) objects[i] = loadWord(table.data() + 4 * i);
  return ParcelAccess::adopt(parcel, std::move(data), std::move(objects));
}

}  // namespace platform
