#include "ipc/frame.h"

#include <vector>

#include "base/parcel_access.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace platform {
namespace {

uint32_t loadWord(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

void storeWord(uint32_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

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
  for (size_t i = 0; i < FRAME_HEADER_WORDS; ++i) storeWord(words[i], bytes + 4 * i);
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
  storeWord(FRAME_MAGIC_V1, bytes.data());
  storeWord(FRAME_REPLY, bytes.data() + 4);
  storeWord(static_cast<uint32_t>(STATUS_WRONG_VERSION), bytes.data() + 8);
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

int32_t sendFrame(int fd, uint32_t kind, uint32_t target, uint32_t code, uint32_t flags,
                  const Parcel& parcel, uint64_t chain, Deadline deadline) {
  int32_t sendable = checkSendable(parcel);
  if (sendable != STATUS_OK) return sendable;
  const std::vector<uint32_t>& objects = ParcelAccess::objects(parcel);
  FrameHeader header;
  header.kind = kind;
  header.target = target;
  header.code = code;
  header.flags = flags;
  header.chain = chain;
  header.dataSize = static_cast<uint32_t>(parcel.dataSize());
  header.objectCount = static_cast<uint32_t>(objects.size());
  // The header and object table go in one small buffer; the data is sent from
  // the parcel itself, so a large parcel is never copied.
  std::vector<uint8_t> head(FRAME_HEADER_BYTES + 4 * objects.size());
  encodeFrameHeader(header, head.data());
  for (size_t i = 0; i < objects.size(); ++i) {
    storeWord(objects[i], head.data() + FRAME_HEADER_BYTES + 4 * i);
  }
  iovec parts[2] = {{head.data(), head.size()},
                    {const_cast<uint8_t*>(parcel.data()), parcel.dataSize()}};
  return sendAllVectored(fd, parts, parcel.dataSize() > 0 ? 2 : 1, deadline);
}

int32_t receiveFrame(int fd, size_t maxDataBytes, FrameHeader* header, Parcel* parcel, PeerEnd* end,
                     Deadline deadline) {
  uint8_t head[FRAME_HEADER_BYTES];
  int32_t status = receiveAll(fd, head, sizeof(head), end, deadline);
  if (status != STATUS_OK) return status;
  status = decodeFrameHeader(head, maxDataBytes, header);
  if (status != STATUS_OK) return status;
  // Safe to allocate: the header's sizes were checked against the limits.
  std::vector<uint8_t> table(size_t{header->objectCount} * 4);
  std::vector<uint8_t> data(header->dataSize);
  if ((status = receiveAll(fd, table.data(), table.size(), nullptr, deadline)) != STATUS_OK ||
      (status = receiveAll(fd, data.data(), data.size(), nullptr, deadline)) != STATUS_OK) {
    return status;
  }
  std::vector<uint32_t> objects(header->objectCount);
  for (size_t i = 0; i < objects.size(); ++i) objects[i] = loadWord(table.data() + 4 * i);
  return ParcelAccess::adopt(parcel, std::move(data), std::move(objects));
}

}  // namespace platform
