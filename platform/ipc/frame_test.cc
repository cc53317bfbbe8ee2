// The frame decoders on every prefix of valid frames and on a table of
// hostile headers: decodeFrameHeader, receiveFrame (blocking, as a client
// reads its replies) and FrameReader (as the daemon and the hosts read
// requests). Each refuses with its own status, and the reader takes no
// memory on a size that it was only told.
#include "ipc/frame.h"

#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parcel_access.h"
#include "base/unique_fd.h"
#include "ipc/frame_stream.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/raw_frame.h"

namespace platform {
namespace {

// `near` decodes what `far` sends. receiveFrame's end blocks, so the far end
// is shut before it reads.
struct Pair {
  explicit Pair(bool blocking) {
    int ends[2];
    const int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK);
    EXPECT_EQ(::socketpair(AF_UNIX, type, 0, ends), 0);
    near.reset(ends[0]);
    far.reset(ends[1]);
  }
  void send(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    EXPECT_EQ(sendAll(far.get(), bytes.data() + from, to - from), STATUS_OK);
  }
  UniqueFd near, far;
};

using testkit::frameBytes;

TEST(FrameTest, EveryPrefixOfAValidFrameFailsCleanlyAndTheRestCompletesIt) {
  const FrameHeader reply{FRAME_REPLY, static_cast<uint32_t>(STATUS_BAD_VALUE)};
  const FrameHeader call{FRAME_TRANSACTION, 3, 9, 1, 0, 0, 0x0123456789abcdefULL};
  Parcel empty, words, referring, long16;
  words.writeInt32(-7);
  words.writeInt32(9);
  referring.writeInt32(5);
  ParcelAccess::writeReference(&referring, WireReference{REFERENCE_OBJECT, 3, 0x1122, 1000});
  long16.writeString16(String16(std::u16string(300, u'q')));  // past the reader's read-ahead
  const struct {
    const char* name;
    const FrameHeader& header;
    const Parcel& parcel;
  } frames[] = {{"an empty reply", reply, empty},
                {"a call", call, words},
                {"a call with a reference", call, referring},
                {"a call longer than one read-ahead", call, long16}};
  for (const auto& frame : frames) {
    // What was decoded, sent again, must be the very bytes that came.
    const std::vector<uint8_t> bytes = frameBytes(frame.header, frame.parcel);
    FrameHeader sized;  // with the sizes that the parcel gave it
    ASSERT_EQ(decodeFrameHeader(bytes.data(), PARCEL_MAX_BYTES, &sized), STATUS_OK);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(frame.name) + " cut after " + std::to_string(cut) + " bytes");
      for (bool readAhead : {false, true}) {
        // Waits part-way, then completes it with the rest...
        Pair split(false);
        FrameReader reader(PARCEL_MAX_BYTES, readAhead);
        std::string why;
        split.send(bytes, 0, cut);
        EXPECT_EQ(reader.read(split.near.get(), SIZE_MAX, &why), ReadOutcome::WAITING);
        EXPECT_EQ(reader.midFrame(), cut > 0);
        split.send(bytes, cut, bytes.size());
        ASSERT_EQ(reader.read(split.near.get(), SIZE_MAX, &why), ReadOutcome::FRAME) << why;
        const FrameHeader header = reader.header();
        Parcel parcel;
        ASSERT_EQ(reader.take(&parcel), STATUS_OK);
        EXPECT_EQ(frameBytes(header, parcel), bytes);
        // ...or drops it when the peer goes part-way.
        Pair cutShort(false);
        FrameReader dropping(PARCEL_MAX_BYTES, readAhead);
        cutShort.send(bytes, 0, cut);
        cutShort.far.reset();
        EXPECT_EQ(dropping.read(cutShort.near.get(), SIZE_MAX, &why),
                  cut == 0 ? ReadOutcome::CLOSED : ReadOutcome::DROP);
        EXPECT_EQ(why, cut == 0 ? "" : "closed in the middle of a frame");
      }
      Pair blocking(true);
      blocking.send(bytes, 0, cut);
      ASSERT_EQ(::shutdown(blocking.far.get(), SHUT_WR), 0);
      FrameHeader header;
      Parcel parcel;
      PeerEnd end = PeerEnd::NONE;
      EXPECT_EQ(receiveFrame(blocking.near.get(), PARCEL_MAX_BYTES, &header, &parcel, &end),
                STATUS_PEER_GONE);
      EXPECT_EQ(end, cut == 0 ? PeerEnd::CLOSED_BEFORE_DATA : PeerEnd::MIDWAY);
      if (cut >= FRAME_HEADER_BYTES) {
        EXPECT_EQ(parcelFromFrameBody(sized, bytes.data() + FRAME_HEADER_BYTES,
                                      cut - FRAME_HEADER_BYTES, &parcel),
                  STATUS_BAD_PARCEL);
      }
    }
    Pair whole(true);
    whole.send(bytes, 0, bytes.size());
    FrameHeader header;
    Parcel parcel;
    ASSERT_EQ(receiveFrame(whole.near.get(), PARCEL_MAX_BYTES, &header, &parcel), STATUS_OK);
    EXPECT_EQ(frameBytes(header, parcel), bytes);
    ASSERT_EQ(parcelFromFrameBody(header, bytes.data() + FRAME_HEADER_BYTES,
                                  bytes.size() - FRAME_HEADER_BYTES, &parcel),
              STATUS_OK);
    EXPECT_EQ(frameBytes(header, parcel), bytes);
  }
}

TEST(FrameTest, HostileHeadersAreRefusedWithTheirOwnStatusAndTakeNoMemory) {
  constexpr uint32_t T = FRAME_TRANSACTION;
  constexpr size_t MAX = PARCEL_MAX_BYTES;
  const struct {
    const char* name;
    uint32_t magic, kind, dataSize, objectCount;
    size_t limit;  // the receiver's own
    int32_t status;
  } cases[] = {
      {"not a frame", 0xdeadbeef, T, 4, 0, MAX, STATUS_BAD_PARCEL},
      {"our magic with a letter for its version", 0x78465150, T, 4, 0, MAX, STATUS_BAD_PARCEL},
      {"version 0", 0x30465150, T, 4, 0, MAX, STATUS_BAD_PARCEL},
      {"version 1", FRAME_MAGIC_V1, T, 4, 0, MAX, STATUS_WRONG_VERSION},
      {"version 9", 0x39465150, T, 4, 0, MAX, STATUS_WRONG_VERSION},
      {"kind 0", FRAME_MAGIC, 0, 4, 0, MAX, STATUS_BAD_PARCEL},
      {"kind 3", FRAME_MAGIC, 3, 4, 0, MAX, STATUS_BAD_PARCEL},
      {"data past the receiver's limit", FRAME_MAGIC, T, 4100, 0, 4096, STATUS_PARCEL_TOO_LARGE},
      {"data past any parcel", FRAME_MAGIC, T, MAX + 4, 0, SIZE_MAX, STATUS_PARCEL_TOO_LARGE},
      {"data of 4 GiB", FRAME_MAGIC, T, 0xfffffffc, 0, SIZE_MAX, STATUS_PARCEL_TOO_LARGE},
      {"data not in words", FRAME_MAGIC, T, 6, 0, MAX, STATUS_BAD_PARCEL},
      {"more references than the data holds", FRAME_MAGIC, T, 40, 3, MAX, STATUS_BAD_PARCEL},
      {"a reference without data", FRAME_MAGIC, T, 0, 1, MAX, STATUS_BAD_PARCEL},
      {"2^32 - 1 references", FRAME_MAGIC, T, 24, 0xffffffff, MAX, STATUS_BAD_PARCEL},
      // The other side of each bound.
      {"data at the receiver's limit", FRAME_MAGIC, T, 4096, 0, 4096, STATUS_OK},
      {"a whole parcel's data", FRAME_MAGIC, T, MAX, 0, MAX, STATUS_OK},
      {"as many references as the data holds", FRAME_MAGIC, T, 40, 2, MAX, STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameHeader fields{c.kind, 1, 1, 0, c.dataSize, c.objectCount};
    const std::vector<uint8_t> bytes = testkit::rawFrame(fields, {}, c.magic);

    FrameHeader header;
    header.kind = 1;
    ASSERT_EQ(decodeFrameHeader(bytes.data(), c.limit, &header), c.status);
    // A refused header leaves nothing that a caller could allocate from.
    EXPECT_EQ(header.kind, c.status == STATUS_OK ? c.kind : 0u);
    EXPECT_EQ(header.bodySize(), c.status == STATUS_OK ? fields.bodySize() : 0u);

    for (bool readAhead : {false, true}) {
      // Another version's magic is refused at once: its header may be
      // shorter than ours, and its peer would wait for a reply for ever.
      Pair pair(false);
      pair.send(bytes, 0, c.magic == FRAME_MAGIC ? bytes.size() : 4);
      FrameReader reader(c.limit, readAhead);
      std::string why;
      EXPECT_EQ(reader.read(pair.near.get(), SIZE_MAX, &why),
                c.status == STATUS_OK ? ReadOutcome::WAITING : ReadOutcome::DROP);
      EXPECT_LE(reader.bytesHeld(), 4096u);  // a first chunk, never what was announced
      const uint32_t version = frameVersion(bytes.data());
      EXPECT_EQ(why, c.status == STATUS_OK ? ""
                     : c.status == STATUS_WRONG_VERSION
                         ? "it speaks protocol version " + std::to_string(version) + ", not 2"
                         : std::string("a bad frame header (") + statusName(c.status) + ")");
      // Only a version whose layout we know is told why, in its own words.
      std::vector<uint8_t> told(64);
      const ssize_t got = ::recv(pair.far.get(), told.data(), told.size(), MSG_DONTWAIT);
      told.resize(got < 0 ? 0 : static_cast<size_t>(got));
      EXPECT_EQ(told, c.status == STATUS_WRONG_VERSION ? versionRefusal(version)
                                                       : std::vector<uint8_t>());
    }

    Pair blocking(true);
    blocking.send(bytes, 0, bytes.size());
    ASSERT_EQ(::shutdown(blocking.far.get(), SHUT_WR), 0);
    Parcel parcel;
    EXPECT_EQ(receiveFrame(blocking.near.get(), c.limit, &header, &parcel),
              c.status == STATUS_OK ? STATUS_PEER_GONE : c.status);
  }
}

}  // namespace
}  // namespace platform
