// The frame decoders on arbitrary bytes: decodeFrameHeader on the first
// FRAME_HEADER_BYTES, then parcelFromFrameBody on the rest, under both the
// host's limit (PARCEL_MAX_BYTES) and the daemon's (REGISTRY_MAX_REQUEST_BYTES).
//
// A header that decodes says nothing the rules forbid and encodes back to the
// same bytes; a body that builds a parcel gives one that would be accepted
// for sending, with the object table it arrived with.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/parcel_access.h"
#include "base/wire_format.h"
#include "fuzz_check.h"
#include "ipc/frame.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/text_output.h"

namespace {

using platform::FrameHeader;
using platform::STATUS_OK;

void checkFrame(const uint8_t* bytes, size_t size, size_t maxDataBytes) {
  FrameHeader header;
  const int32_t status = platform::decodeFrameHeader(bytes, maxDataBytes, &header);
  if (status != STATUS_OK) {
    FUZZ_CHECK(status == platform::STATUS_BAD_PARCEL ||
               status == platform::STATUS_PARCEL_TOO_LARGE ||
               (status == platform::STATUS_WRONG_VERSION && platform::frameVersion(bytes) != 0 &&
                platform::frameVersion(bytes) != platform::FRAME_PROTOCOL_VERSION));
    FUZZ_CHECK(header.kind == 0 && header.dataSize == 0 && header.objectCount == 0);
    return;
  }
  FUZZ_CHECK(header.kind == platform::FRAME_TRANSACTION || header.kind == platform::FRAME_REPLY);
  FUZZ_CHECK(header.dataSize <= maxDataBytes && header.dataSize % 4 == 0);
  FUZZ_CHECK(header.objectCount <= header.dataSize / platform::REFERENCE_BYTES);
  uint8_t encoded[platform::FRAME_HEADER_BYTES];
  platform::encodeFrameHeader(header, encoded);
  FUZZ_CHECK(std::memcmp(encoded, bytes, sizeof(encoded)) == 0);

  const uint8_t* body = bytes + platform::FRAME_HEADER_BYTES;
  const size_t bodySize = size - platform::FRAME_HEADER_BYTES;
  platform::Parcel parcel;
  const int32_t built = platform::parcelFromFrameBody(header, body, bodySize, &parcel);
  if (built != STATUS_OK) {
    FUZZ_CHECK(built == platform::STATUS_BAD_PARCEL);
    FUZZ_CHECK(parcel.dataSize() == 0 && parcel.objectCount() == 0);
    return;
  }
  FUZZ_CHECK(bodySize == header.bodySize());
  FUZZ_CHECK(parcel.dataSize() == header.dataSize);
  FUZZ_CHECK(parcel.objectCount() == header.objectCount);
  FUZZ_CHECK(parcel.dataPosition() == 0);
  FUZZ_CHECK(platform::checkSendable(parcel) == STATUS_OK);
  const auto& objects = platform::ParcelAccess::objects(parcel);
  for (size_t i = 0; i < objects.size(); ++i) {
    FUZZ_CHECK(objects[i] % 4 == 0);
    FUZZ_CHECK(objects[i] + platform::REFERENCE_BYTES <= parcel.dataSize());
    FUZZ_CHECK(i == 0 || objects[i] >= objects[i - 1] + platform::REFERENCE_BYTES);
    const uint8_t* entry = body + 4 * i;
    FUZZ_CHECK(objects[i] == (uint32_t{entry[0]} | uint32_t{entry[1]} << 8 |
                              uint32_t{entry[2]} << 16 | uint32_t{entry[3]} << 24));
  }
  std::string text;
  platform::TextOutput out(&text);
  parcel.print(out);
  for (char c : text) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c <= 0x7E));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < platform::FRAME_HEADER_BYTES) return 0;
  checkFrame(bytes, size, platform::PARCEL_MAX_BYTES);
  checkFrame(bytes, size, platform::REGISTRY_MAX_REQUEST_BYTES);
  return 0;
}
