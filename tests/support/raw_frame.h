// Frames as bytes, for tests that speak the wire themselves: valid ones as
// the platform sends them, and ones whose header says what a test likes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/wire_format.h"
#include "ipc/frame.h"
#include "platform/parcel.h"

namespace testkit {

// The frame that carries `parcel`, with `header`'s kind, target, code, flags
// and chain, byte for byte as the platform sends it.
inline std::vector<uint8_t> frameBytes(const platform::FrameHeader& header,
                                       const platform::Parcel& parcel = platform::Parcel()) {
  platform::OutgoingFrame frame(header, parcel);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < frame.partCount(); ++i) {
    const auto* part = static_cast<const uint8_t*>(frame.parts()[i].iov_base);
    bytes.insert(bytes.end(), part, part + frame.parts()[i].iov_len);
  }
  return bytes;
}

// `header` with its sizes as given, true or not, and `magic` for ours, then
// `body`.
inline std::vector<uint8_t> rawFrame(const platform::FrameHeader& header,
                                     const std::vector<uint8_t>& body = {},
                                     uint32_t magic = platform::FRAME_MAGIC) {
  std::vector<uint8_t> bytes(platform::FRAME_HEADER_BYTES);
  platform::encodeFrameHeader(header, bytes.data());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(magic >> (8 * i));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

}  // namespace testkit
