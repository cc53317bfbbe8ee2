// Frames: how a transaction or a reply travels on a connection. The layout is
// in wire_format.h.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/wire_format.h"
#include "ipc/io.h"
#include "platform/parcel.h"

namespace platform {

struct FrameHeader {
  uint32_t kind = 0;
  // The object id of a transaction, the status of a reply.
  uint32_t target = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint32_t dataSize = 0;
  uint32_t objectCount = 0;
  // The call chain of a transaction (see wire_format.h); 0 in a reply.
  uint64_t chain = 0;

  // The bytes that follow the header: the object table, then the data.
  size_t bodySize() const { return size_t{objectCount} * 4 + dataSize; }
};

// A frame laid out for sending: the header, with its sizes taken from
// `parcel` and its other fields from `header`, the object table, then the
// data. A small frame is one buffer on the stack, which one send() takes; a
// large parcel's data is sent from the parcel itself, never copied.
class OutgoingFrame {
 public:
  OutgoingFrame(const FrameHeader& header, const Parcel& parcel);
  OutgoingFrame(const OutgoingFrame&) = delete;
  OutgoingFrame& operator=(const OutgoingFrame&) = delete;

  // The bytes in order, in one or two parts.
  iovec* parts() { return parts_; }
  size_t partCount() const { return partCount_; }

 private:
  static constexpr size_t SMALL_BODY_BYTES = 256;

  uint8_t small_[FRAME_HEADER_BYTES + SMALL_BODY_BYTES];
  std::vector<uint8_t> large_;
  iovec parts_[2] = {};
  size_t partCount_ = 1;
};

// Checks a received header. `maxDataBytes` is the receiver's own limit, at
// most PARCEL_MAX_BYTES: a larger frame gives STATUS_PARCEL_TOO_LARGE; the
// magic of another version of the protocol STATUS_WRONG_VERSION; any other
// bad magic, kind, size or object count STATUS_BAD_PARCEL. Only then is it
// safe to allocate bodySize() bytes.
// `bytes` holds FRAME_HEADER_BYTES.
[[nodiscard]] int32_t decodeFrameHeader(const uint8_t* bytes, size_t maxDataBytes,
                                        FrameHeader* header);

// The protocol version that the first word of a frame announces, or 0 when
// the bytes are not a frame of any version. `bytes` holds 4 bytes.
uint32_t frameVersion(const uint8_t* bytes);

// The bytes that refuse a peer of protocol `version` in its own layout: a
// reply with STATUS_WRONG_VERSION and no data. Empty for a version whose
// layout this one does not know, which then gets no reply before the close.
std::vector<uint8_t> versionRefusal(uint32_t version);

// Builds the parcel of a frame from its body (bodySize() bytes), checking the
// object table against the data.
[[nodiscard]] int32_t parcelFromFrameBody(const FrameHeader& header, const uint8_t* body,
                                          size_t size, Parcel* parcel);

// Whether `parcel` may leave the process: STATUS_PARCEL_TOO_LARGE when a
// write failed or it is over the limit, STATUS_BAD_PARCEL when raw data left
// it at a size that is not a multiple of 4 (no peer would take it).
[[nodiscard]] int32_t checkSendable(const Parcel& parcel);

// Sends one frame carrying `parcel`; nothing at all when checkSendable()
// refuses it.
[[nodiscard]] int32_t sendFrame(int fd, uint32_t kind, uint32_t target, uint32_t code,
                                uint32_t flags, const Parcel& parcel, uint64_t chain = 0,
                                Deadline deadline = Deadline::never());

// Receives one whole frame, blocking. When the peer goes, STATUS_PEER_GONE
// with *end saying whether that was before the frame's first byte. The wait
// ends with STATUS_TIMED_OUT past `deadline` (see receiveAll).
[[nodiscard]] int32_t receiveFrame(int fd, size_t maxDataBytes, FrameHeader* header, Parcel* parcel,
                                   PeerEnd* end = nullptr, Deadline deadline = Deadline::never());

// The encoded header, for code that sends by itself (the daemon's event loop
// queues whole frames). `bytes` has room for FRAME_HEADER_BYTES.
void encodeFrameHeader(const FrameHeader& header, uint8_t* bytes);

}  // namespace platform
