/*
 * Tests FrameReader and FrameWriter over a non-blocking Unix socket pair, plus one blocking
 * receiveFrame() case. The far end sends frame bytes built by testkit::frameBytes, often in
 * pieces, and the near end reads them; the writer test reverses the roles. The checks cover how
 * much memory the reader holds as bytes arrive, where it stops reading, what read-ahead and
 * recycle() keep, the allowance, and the order of kept writes.
 */
#include "ipc/frame_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parcel_access.h"
#include "base/unique_fd.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/raw_frame.h"

namespace platform {
namespace {

class FrameStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    // Non-blocking, so read() returns WAITING once the socket is drained instead of hanging the
    // test.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    near_.reset(ends[0]);
    far_.reset(ends[1]);
  }

  // The bytes of a transaction frame carrying `parcel`.
  static std::vector<uint8_t> frameBytes(const Parcel& parcel, uint32_t code = 7) {
    // The fields are kind, target and code; the tests tell frames apart by their code.
    return testkit::frameBytes({FRAME_TRANSACTION, 1, code}, parcel);
  }

  void sendFar(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    // `from` and `to` are byte offsets into `bytes`, `to` exclusive, so a frame can arrive in
    // pieces.
    ASSERT_EQ(sendAll(far_.get(), bytes.data() + from, to - from), STATUS_OK);
  }

  UniqueFd near_;
  UniqueFd far_;
};

TEST_F(FrameStreamTest, TakesMemoryAsBytesArriveNotAsTheHeaderAnnounces) {
  Parcel big;
  big.writeString16(String16(std::u16string(50000, u'x')));
  std::vector<uint8_t> bytes = frameBytes(big);
  FrameReader reader(PARCEL_MAX_BYTES);
  std::string why;
  // The header and a few bytes of a frame of 100 KB.
  sendFar(bytes, 0, FRAME_HEADER_BYTES + 8);
  // The data buffer's first grow asks min(total, max(2 * 0, 4096)) = 4096 bytes, and only 8
  // arrive, so about 4096 is held.
  EXPECT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::WAITING);
  EXPECT_TRUE(reader.midFrame());
  EXPECT_LE(reader.bytesHeld(), 16384u);
  // Half of it: at most about twice what came.
  sendFar(bytes, FRAME_HEADER_BYTES + 8, bytes.size() / 2);
  // One read takes what the socket holds, then waits.
  EXPECT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::WAITING);
  // Each grow doubles what has arrived (4096, 8192, ... 65536), so holding half the frame stays
  // below the whole frame's size.
  EXPECT_LE(reader.bytesHeld(), bytes.size());
  sendFar(bytes, bytes.size() / 2, bytes.size());
  ASSERT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::FRAME) << why;
  Parcel got;
  ASSERT_EQ(reader.take(&got), STATUS_OK);
  EXPECT_EQ(got.dataSize(), big.dataSize());
  EXPECT_EQ(std::vector<uint8_t>(got.data(), got.data() + got.dataSize()),
            std::vector<uint8_t>(big.data(), big.data() + big.dataSize()));
  EXPECT_FALSE(reader.midFrame());
  // take() moves the data out and reset() frees the table; with nothing read ahead, nothing is
  // held.
  EXPECT_EQ(reader.bytesHeld(), 0u);
}

TEST_F(FrameStreamTest, StopsAtTheEndOfEachFrame) {
  Parcel first, second;
  first.writeInt32(1);
  second.writeInt32(2);
  std::vector<uint8_t> bytes = frameBytes(first, 1);
  std::vector<uint8_t> next = frameBytes(second, 2);
  bytes.insert(bytes.end(), next.begin(), next.end());
  sendFar(bytes, 0, bytes.size());
  FrameReader reader(PARCEL_MAX_BYTES);
  std::string why;
  ASSERT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::FRAME);
  EXPECT_EQ(reader.header().code, 1u);
  Parcel got;
  ASSERT_EQ(reader.take(&got), STATUS_OK);
  // The second frame is still wholly in the socket.
  uint8_t peek[128];
  // Without read-ahead the reader asks only for the bytes left of its frame, so MSG_PEEK still
  // sees the whole second frame.
  EXPECT_EQ(::recv(near_.get(), peek, sizeof(peek), MSG_PEEK), static_cast<ssize_t>(next.size()));
  ASSERT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::FRAME);
  EXPECT_EQ(reader.header().code, 2u);
  ASSERT_EQ(reader.take(&got), STATUS_OK);
  EXPECT_EQ(got.readInt32(), 2);
}

TEST_F(FrameStreamTest, ReadingAheadKeepsWhatItTookOfTheNextFrameAndHandsItOutFirst) {
  Parcel first, second, third;
  first.writeInt32(1);
  second.writeInt32(2);
  // About 800 bytes of data, so its header comes through read-ahead while its body comes through
  // plain receives into the data buffer.
  third.writeString16(String16(std::u16string(400, u'z')));  // longer than the read-ahead
  std::vector<uint8_t> bytes = frameBytes(first, 1);
  for (const auto& [parcel, code] : {std::pair{&second, 2u}, std::pair{&third, 3u}}) {
    std::vector<uint8_t> next = frameBytes(*parcel, code);
    bytes.insert(bytes.end(), next.begin(), next.end());
  }
  // The second frame's header comes in two pieces, the first with the first frame.
  const size_t split = frameBytes(first).size() + 10;
  sendFar(bytes, 0, split);
  FrameReader reader(PARCEL_MAX_BYTES, /*readAhead=*/true);
  std::string why;
  // placeWhole() refuses here because data_ has no capacity yet, so the first frame is copied out
  // of the read-ahead bytes piece by piece.
  ASSERT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::FRAME) << why;
  EXPECT_EQ(reader.header().code, 1u);
  Parcel got;
  ASSERT_EQ(reader.take(&got), STATUS_OK);
  EXPECT_EQ(got.readInt32(), 1);
  // Ten bytes of the next header were taken with it: the socket is empty,
  // and the owner is told to read again.
  EXPECT_TRUE(reader.buffered());
  EXPECT_FALSE(reader.midFrame());
  EXPECT_GE(reader.bytesHeld(), 10u);
  uint8_t peek[1];
  EXPECT_EQ(::recv(near_.get(), peek, 1, MSG_PEEK), -1);
  // The ten kept bytes go into the header first, then the receive finds the socket empty:
  // mid-frame, with nothing buffered.
  EXPECT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::WAITING);
  EXPECT_TRUE(reader.midFrame());
  EXPECT_FALSE(reader.buffered());
  sendFar(bytes, split, bytes.size());
  for (uint32_t code : {2u, 3u}) {
    ASSERT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::FRAME) << why;
    EXPECT_EQ(reader.header().code, code);
    ASSERT_EQ(reader.take(&got), STATUS_OK);
  }
  EXPECT_EQ(got.readString16(), String16(std::u16string(400, u'z')));
  EXPECT_FALSE(reader.buffered());
  // No frame is left and the far end is still open, so the receive fails with EAGAIN rather than
  // reading a close.
  EXPECT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::WAITING);
}

TEST_F(FrameStreamTest, ABlockingReceiveRefusesAPeerThatSendsPastItsFrame) {
  // The blocking side reads a header with the start of the body; a peer
  // that has sent more than one frame can no longer be followed.
  Parcel one;
  one.writeInt32(1);
  std::vector<uint8_t> bytes = frameBytes(one);
  std::vector<uint8_t> twice = bytes;
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  // Blocking, but waking each second, so that a reader that lost its place
  // fails instead of waiting for ever.
  const auto makeBlocking = [this] {
    // With SO_RCVTIMEO set, a receive that finds no more bytes fails after a second instead of
    // blocking the test.
    const timeval second{1, 0};
    return ::fcntl(near_.get(), F_SETFL, ::fcntl(near_.get(), F_GETFL) & ~O_NONBLOCK) == 0 &&
           ::setsockopt(near_.get(), SOL_SOCKET, SO_RCVTIMEO, &second, sizeof(second)) == 0;
  };
  ASSERT_TRUE(makeBlocking());
  sendFar(twice, 0, twice.size());
  FrameHeader header;
  Parcel got;
  EXPECT_EQ(receiveFrame(near_.get(), PARCEL_MAX_BYTES, &header, &got, nullptr, Deadline::in(5000)),
            STATUS_BAD_PARCEL);
}

TEST_F(FrameStreamTest, ARecycledBufferServesTheNextFrameWithoutItsOldBytes) {
  FrameReader reader(PARCEL_MAX_BYTES);
  std::string why;
  // Kept between frames only, and only when small.
  reader.recycle(std::vector<uint8_t>(4096, 0xaa));
  // 4096 is over RECYCLED_BYTES_KEPT (256), so the buffer is dropped.
  EXPECT_EQ(reader.bytesHeld(), 0u);
  std::vector<uint8_t> old(64, 0xaa);
  // `old` is passed by value, so a copy of it is what the reader keeps.
  reader.recycle(old);
  EXPECT_GE(reader.bytesHeld(), 64u);

  Parcel small, large;
  small.writeInt32(3);
  large.writeString16(String16(std::u16string(100, u'k')));  // past the recycled room
  std::vector<uint8_t> bytes = frameBytes(small, 1);
  std::vector<uint8_t> next = frameBytes(large, 2);
  bytes.insert(bytes.end(), next.begin(), next.end());
  sendFar(bytes, 0, bytes.size());
  Parcel got;
  // Four data bytes fit the recycled capacity: grow() resizes without allocating and charges
  // nothing.
  ASSERT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::FRAME) << why;
  ASSERT_EQ(reader.take(&got), STATUS_OK);
  EXPECT_EQ(got.dataSize(), 4u);
  EXPECT_EQ(got.readInt32(), 3);
  // The taken parcel's buffer goes back to the reader for the next frame.
  reader.recycle(ParcelAccess::release(&got));
  ASSERT_EQ(reader.read(near_.get(), SIZE_MAX, &why), ReadOutcome::FRAME) << why;
  ASSERT_EQ(reader.take(&got), STATUS_OK);
  EXPECT_EQ(got.readString16(), String16(std::u16string(100, u'k')));
}

// Bad headers and frames cut short: frame_test.cc.
TEST_F(FrameStreamTest, RefusesToGrowPastTheAllowance) {
  Parcel big;
  big.writeString16(String16(std::u16string(100000, u'x')));
  std::vector<uint8_t> bytes = frameBytes(big);
  sendFar(bytes, 0, bytes.size() / 2);
  FrameReader reader(PARCEL_MAX_BYTES);
  std::string why;
  // Growth charges 4096, 4096, 8192 and 16384, leaving 17232. The next step is cut to 32768 +
  // 17232 = 50000, and the one after adds nothing, which gives OVER_BUDGET.
  EXPECT_EQ(reader.read(near_.get(), 50000, &why), ReadOutcome::OVER_BUDGET);
  EXPECT_LE(reader.bytesHeld(), 50000u);
}

TEST_F(FrameStreamTest, WriterKeepsWhatTheSocketCannotTakeAndSendsItInOrder) {
  int small = 4096;
  // A small send buffer makes the 400 KB frame overflow the socket, so send() must keep the rest.
  ASSERT_EQ(::setsockopt(near_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  Parcel big;
  big.writeString16(String16(std::u16string(200000, u'y')));
  FrameWriter writer;
  FrameHeader header;
  header.kind = FRAME_REPLY;
  ASSERT_EQ(writer.send(near_.get(), header, big), WriteOutcome::PENDING);
  EXPECT_TRUE(writer.pending());
  EXPECT_GT(writer.bytesHeld(), 0u);
  Parcel second;
  second.writeInt32(42);
  // A writer with bytes pending skips the direct send and appends this frame after them, so the
  // frames keep their order.
  EXPECT_EQ(writer.send(near_.get(), header, second), WriteOutcome::PENDING);

  FrameReader reader(PARCEL_MAX_BYTES);
  std::string why;
  std::vector<int32_t> sizes;
  while (sizes.size() < 2) {
    (void)writer.flush(near_.get());
    if (reader.read(far_.get(), SIZE_MAX, &why) == ReadOutcome::FRAME) {
      Parcel got;
      ASSERT_EQ(reader.take(&got), STATUS_OK);
      sizes.push_back(static_cast<int32_t>(got.dataSize()));
    }
  }
  EXPECT_EQ(sizes, (std::vector<int32_t>{static_cast<int32_t>(big.dataSize()), 4}));
  EXPECT_FALSE(writer.pending());
  // flush() swaps the kept buffer away once it is empty, so no capacity stays held.
  EXPECT_EQ(writer.bytesHeld(), 0u);
}

}  // namespace
}  // namespace platform
