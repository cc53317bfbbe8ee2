#include "ipc/frame_stream.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/parcel_access.h"
#include "base/system_call.h"
#include "base/wire_coding.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace platform {
namespace {

// The first allocation for a part of a frame; later ones double what has
// arrived. Small enough that a thousand stalled frames cost little.
constexpr size_t FIRST_CHUNK_BYTES = 4096;

// The largest buffer a reader keeps between frames for the next one.
constexpr size_t RECYCLED_BYTES_KEPT = 256;

// Makes room in `buffer` (holding `fill` of `total` bytes) for more of them:
// double what has arrived, at least FIRST_CHUNK_BYTES, at most what is left
// and what `*allowance` still gives. False when nothing may be added.
[[nodiscard]] bool grow(std::vector<uint8_t>* buffer, size_t fill, size_t total,
                        size_t* allowance) {
  size_t wanted = std::min(total, std::max(fill * 2, FIRST_CHUNK_BYTES));
  size_t before = buffer->capacity();
  if (wanted <= before) {
    // A recycled buffer has the room already, and is charged for it.
    buffer->resize(wanted);
    return wanted > fill;
  }
  if (wanted > before && wanted - before > *allowance) wanted = before + *allowance;
  if (wanted <= fill) return false;
  std::vector<uint8_t> bigger;
  bigger.reserve(wanted);
  bigger.assign(buffer->begin(), buffer->begin() + static_cast<ptrdiff_t>(fill));
  bigger.resize(wanted);
  buffer->swap(bigger);
  *allowance -= std::min(*allowance, buffer->capacity() - before);
  return true;
}

}  // namespace

bool FrameReader::complete() const {
  return headFill_ == FRAME_HEADER_BYTES && tableFill_ == size_t{header_.objectCount} * 4 &&
         dataFill_ == header_.dataSize;
}

void FrameReader::reset() {
  headFill_ = 0;
  header_ = FrameHeader{};
  tableFill_ = 0;
  dataFill_ = 0;
  // take() has moved the data out; a table is given back.
  if (table_.capacity() != 0) std::vector<uint8_t>().swap(table_);
  if (data_.capacity() != 0) std::vector<uint8_t>().swap(data_);
}

size_t FrameReader::placeWhole(const uint8_t* bytes, size_t size) {
  FrameHeader header;
  if (size < FRAME_HEADER_BYTES || decodeFrameHeader(bytes, maxDataBytes_, &header) != STATUS_OK ||
      header.objectCount != 0 || header.dataSize > size - FRAME_HEADER_BYTES ||
      header.dataSize > data_.capacity()) {
    return 0;
  }
  header_ = header;
  headFill_ = FRAME_HEADER_BYTES;
  // Within the capacity already held and charged: no allocation.
  data_.assign(bytes + FRAME_HEADER_BYTES, bytes + FRAME_HEADER_BYTES + header.dataSize);
  dataFill_ = header.dataSize;
  return FRAME_HEADER_BYTES + header.dataSize;
}

ReadOutcome FrameReader::read(int fd, size_t allowance, std::string* why) {
  // What one receive took past the header, handed out before the socket is
  // asked again.
  uint8_t early[FRAME_HEADER_BYTES + READ_AHEAD_BYTES];
  size_t earlyFrom = 0;
  size_t earlyTo = 0;
  if (!ahead_.empty()) {
    earlyTo = ahead_.size();
    std::memcpy(early, ahead_.data(), earlyTo);
    std::vector<uint8_t>().swap(ahead_);
  }
  for (;;) {
    if (complete()) {
      if (earlyFrom < earlyTo) ahead_.assign(early + earlyFrom, early + earlyTo);
      return ReadOutcome::FRAME;
    }
    uint8_t* into;
    size_t wanted;
    if (headFill_ < FRAME_HEADER_BYTES) {
      into = head_ + headFill_;
      wanted = FRAME_HEADER_BYTES - headFill_;
    } else {
      const size_t tableBytes = size_t{header_.objectCount} * 4;
      const bool inTable = tableFill_ < tableBytes;
      std::vector<uint8_t>& buffer = inTable ? table_ : data_;
      size_t& fill = inTable ? tableFill_ : dataFill_;
      const size_t total = inTable ? tableBytes : header_.dataSize;
      if (fill == buffer.size() && !grow(&buffer, fill, total, &allowance)) {
        *why = "its frame needs more memory than its share";
        return ReadOutcome::OVER_BUDGET;
      }
      into = buffer.data() + fill;
      wanted = buffer.size() - fill;
    }
    ssize_t got;
    if (earlyFrom < earlyTo) {
      got = static_cast<ssize_t>(std::min(wanted, earlyTo - earlyFrom));
      std::memcpy(into, early + earlyFrom, static_cast<size_t>(got));
      earlyFrom += static_cast<size_t>(got);
    } else if (readAhead_ && headFill_ < FRAME_HEADER_BYTES) {
      got = retryInterrupted([&] { return ::recv(fd, early, sizeof(early), 0); });
      receiveFilled_ = got == static_cast<ssize_t>(sizeof(early));
      if (got > 0) {
        earlyTo = static_cast<size_t>(got);
        // A small call, the common case, comes whole in this one receive.
        earlyFrom = headFill_ == 0 ? placeWhole(early, earlyTo) : 0;
        continue;
      }
    } else {
      got = retryInterrupted([&] { return ::recv(fd, into, wanted, 0); });
      receiveFilled_ = got == static_cast<ssize_t>(wanted);
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::WAITING;
    if (got <= 0) {
      if (got < 0 && errno != ECONNRESET) {
        *why = "receiving failed: " + errnoText(errno);
      } else if (headFill_ > 0) {
        *why = "closed in the middle of a frame";
      }
      return why->empty() ? ReadOutcome::CLOSED : ReadOutcome::DROP;
    }
    const auto count = static_cast<size_t>(got);
    if (headFill_ < FRAME_HEADER_BYTES) {
      headFill_ += count;
      // The magic decides at once: another version's header may be shorter
      // than ours, and its peer would wait for a reply to it for ever.
      const uint32_t version = headFill_ >= 4 ? frameVersion(head_) : FRAME_PROTOCOL_VERSION;
      if (headFill_ < FRAME_HEADER_BYTES && version == FRAME_PROTOCOL_VERSION) continue;
      int32_t status = version == FRAME_PROTOCOL_VERSION
                           ? decodeFrameHeader(head_, maxDataBytes_, &header_)
                           : (version != 0 ? STATUS_WRONG_VERSION : STATUS_BAD_PARCEL);
      if (status == STATUS_WRONG_VERSION) {
        // Refused in words the peer reads, when its version is one we know;
        // best effort, since the connection goes either way.
        const std::vector<uint8_t> refusal = versionRefusal(version);
        if (!refusal.empty()) (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        *why = "it speaks protocol version " + std::to_string(version) + ", not " +
               std::to_string(FRAME_PROTOCOL_VERSION);
        return ReadOutcome::DROP;
      }
      if (status != STATUS_OK) {
        *why = std::string("a bad frame header (") + statusName(status) + ")";
        return ReadOutcome::DROP;
      }
    } else if (tableFill_ < size_t{header_.objectCount} * 4) {
      tableFill_ += count;
    } else {
      dataFill_ += count;
    }
  }
}

void FrameReader::recycle(std::vector<uint8_t> buffer) {
  // Small ones only: an idle connection keeps what it holds.
  if (midFrame() || !data_.empty() || buffer.capacity() > RECYCLED_BYTES_KEPT) return;
  buffer.clear();
  data_ = std::move(buffer);
}

int32_t FrameReader::take(Parcel* parcel) {
  assert(complete());
  data_.resize(dataFill_);
  int32_t status;
  if (header_.objectCount == 0) {
    status = ParcelAccess::adopt(parcel, std::move(data_));
  } else {
    std::vector<uint32_t> objects(header_.objectCount);
    for (size_t i = 0; i < objects.size(); ++i) objects[i] = loadWord(table_.data() + 4 * i);
    status = ParcelAccess::adopt(parcel, std::move(data_), std::move(objects));
  }
  reset();
  return status;
}

WriteOutcome FrameWriter::send(int fd, const FrameHeader& header, const Parcel& parcel) {
  assert(checkSendable(parcel) == STATUS_OK);
  OutgoingFrame frame(header, parcel);
  size_t count = frame.partCount();
  iovec* next = frame.parts();
  if (!pending()) {
    for (;;) {
      const ssize_t sent = retryInterrupted([&] { return sendParts(fd, next, count); });
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return WriteOutcome::FAILED;
      }
      dropSent(&next, &count, static_cast<size_t>(sent));
      if (count == 0) return WriteOutcome::DONE;
    }
  }
  // Keep the rest: the socket is full, or earlier frames wait before it.
  if (sent_ == kept_.size()) {
    kept_.clear();
    sent_ = 0;
  }
  for (size_t i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(next[i].iov_base);
    kept_.insert(kept_.end(), bytes, bytes + next[i].iov_len);
  }
  return flush(fd);
}

WriteOutcome FrameWriter::flush(int fd) {
  while (sent_ < kept_.size()) {
    const ssize_t sent = retryInterrupted(
        [&] { return ::send(fd, kept_.data() + sent_, kept_.size() - sent_, MSG_NOSIGNAL); });
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteOutcome::PENDING;
      return WriteOutcome::FAILED;
    }
    sent_ += static_cast<size_t>(sent);
  }
  // Give the memory of a large reply back at once.
  std::vector<uint8_t>().swap(kept_);
  sent_ = 0;
  return WriteOutcome::DONE;
}

}  // namespace platform
