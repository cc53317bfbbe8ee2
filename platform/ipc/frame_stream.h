// Frames on non-blocking sockets, for event loops: a reader that takes
// memory for a frame only as its bytes arrive, and a writer that keeps what
// the socket does not take at once. The service manager's daemon and the
// hosting library share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/wire_format.h"
#include "ipc/frame.h"
#include "platform/parcel.h"

namespace platform {

enum class ReadOutcome {
  // The socket holds no more of the frame for now.
  WAITING,
  // A whole frame has arrived: take() it.
  FRAME,
  // The peer closed between frames.
  CLOSED,
  // The frame needs more memory than the allowance gave.
  OVER_BUDGET,
  // The peer closed in the middle of a frame, the socket failed, or the
  // header is malformed; *why says which.
  DROP,
};

// Reads one frame at a time from a non-blocking stream socket. Not
// thread-safe; one owner at a time.
class FrameReader {
 public:
  // `maxDataBytes`: the largest data a frame may carry here (at most
  // PARCEL_MAX_BYTES); a header that announces more is dropped. With
  // `readAhead`, a header is read with up to READ_AHEAD_BYTES after it, so
  // that a small frame takes one receive; what that takes of a next frame is
  // kept (buffered()) and read first.
  explicit FrameReader(size_t maxDataBytes, bool readAhead = false)
      : maxDataBytes_(maxDataBytes), readAhead_(readAhead) {}

  static constexpr size_t READ_AHEAD_BYTES = 256;

  // Reads what the socket holds of the current frame. Without read-ahead it
  // never reads past the frame's end, so that a peer's next frame waits in
  // the socket until this one has been taken. The buffers grow as bytes
  // arrive, at most doubling what has come, never to what the header merely
  // announces; this call takes at most `allowance` more bytes of memory
  // (bytesHeld() tells how much is held).
  [[nodiscard]] ReadOutcome read(int fd, size_t allowance, std::string* why);

  // After FRAME: the frame's header.
  const FrameHeader& header() const { return header_; }
  // After FRAME: moves the frame's parcel out without copying, checking the
  // object table against the data, and makes ready for the next frame.
  [[nodiscard]] int32_t take(Parcel* parcel);

  // Between frames: keeps `buffer` (a small one, emptied) for the next
  // frame's data, so that a peer's small frames need no allocation each.
  void recycle(std::vector<uint8_t> buffer);

  // The memory held for the frame being read.
  size_t bytesHeld() const { return table_.capacity() + data_.capacity() + ahead_.capacity(); }
  // Whether part of a frame has arrived and not all of it.
  bool midFrame() const { return headFill_ > 0 && !complete(); }
  // Whether bytes of a next frame were read ahead: the socket may hold
  // nothing more, so its owner must call read() without waiting for it.
  bool buffered() const { return !ahead_.empty(); }
  // Whether the last receive filled all the room it was given, so that the
  // socket may hold more: an edge-triggered owner reads again rather than
  // wait for an event that the bytes already there will not give.
  bool mayHoldMore() const { return receiveFilled_; }

 private:
  bool complete() const;
  void reset();
  // Places the frame at the start of `bytes` when all of it is there, it
  // holds no reference and the kept buffer has room: how many bytes it
  // took, 0 when it did not (read() then goes byte by byte).
  size_t placeWhole(const uint8_t* bytes, size_t size);

  const size_t maxDataBytes_;
  const bool readAhead_;
  uint8_t head_[FRAME_HEADER_BYTES] = {};
  size_t headFill_ = 0;
  FrameHeader header_;
  // The object table, then the data, each grown as its bytes arrive.
  std::vector<uint8_t> table_;
  size_t tableFill_ = 0;
  std::vector<uint8_t> data_;
  size_t dataFill_ = 0;
  // Bytes read ahead past a whole frame; empty but for a peer that sent its
  // next frame before the answer to this one.
  std::vector<uint8_t> ahead_;
  bool receiveFilled_ = false;
};

enum class WriteOutcome { DONE, PENDING, FAILED };

// Writes frames to a non-blocking stream socket. Not thread-safe.
class FrameWriter {
 public:
  // Sends a frame whose header takes its kind, target, code, flags (and any
  // other routing field) from `header` and its sizes from `parcel`, which
  // must pass checkSendable(). When nothing is pending, what the socket
  // takes at once goes straight from the parcel; only the rest is copied
  // and kept. PENDING: flush() when the socket is writable again.
  [[nodiscard]] WriteOutcome send(int fd, const FrameHeader& header, const Parcel& parcel);
  // Sends what is kept.
  [[nodiscard]] WriteOutcome flush(int fd);

  bool pending() const { return sent_ < kept_.size(); }
  // The memory held for bytes not yet sent.
  size_t bytesHeld() const { return kept_.capacity(); }

 private:
  std::vector<uint8_t> kept_;
  size_t sent_ = 0;
};

}  // namespace platform
