// What a client makes of what a host sends back: the statuses, and whether
// the request may be sent again, that docs/wire-format.md promises to
// another implementation of a host.
#include "ipc/connection_pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/frame.h"
#include "platform/status.h"

namespace platform {
namespace {

// A reply header: status 7 and `dataSize` bytes, words 3 to 6 as given.
std::vector<uint8_t> replyHeader(uint32_t dataSize, uint32_t kind = FRAME_REPLY,
                                 uint64_t chain = 0) {
  FrameHeader header;
  header.kind = kind;
  header.target = 7;
  header.code = chain != 0 ? 3 : 0;
  header.flags = chain != 0 ? 4 : 0;
  header.chain = chain;
  header.dataSize = dataSize;
  std::vector<uint8_t> bytes(FRAME_HEADER_BYTES);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

std::vector<uint8_t> withMagic(std::vector<uint8_t> bytes, const char* magic) {
  std::memcpy(bytes.data(), magic, 4);
  return bytes;
}

std::vector<uint8_t> plus(std::vector<uint8_t> bytes, size_t zeros) {
  bytes.resize(bytes.size() + zeros);
  return bytes;
}

TEST(ConnectionPoolTest, ReportsWhatTheHostSentBackAndWhetherARetryIsSafe) {
  enum class Host { REPLIES, REPLIES_AND_CLOSES, CLOSES_UNREAD };
  struct Case {
    const char* what;
    Host host;
    std::vector<uint8_t> bytes;
    int32_t status;
    CallFailure failure;
  };
  const Case cases[] = {
      {"a reply", Host::REPLIES, plus(replyHeader(4), 4), 7, CallFailure::NONE},
      {"words 3 to 6 set", Host::REPLIES, replyHeader(0, FRAME_REPLY, 99), 7, CallFailure::NONE},
      {"another version", Host::REPLIES, withMagic(replyHeader(0), "PQF3"), STATUS_WRONG_VERSION,
       CallFailure::BROKEN},
      // Shorter than our header, and then the end: not a version refusal.
      {"version 1's refusal", Host::REPLIES_AND_CLOSES, versionRefusal(1), STATUS_PEER_GONE,
       CallFailure::BROKEN},
      {"no magic", Host::REPLIES, withMagic(replyHeader(0), "XQF2"), STATUS_BAD_PARCEL,
       CallFailure::BROKEN},
      {"a transaction", Host::REPLIES, replyHeader(0, FRAME_TRANSACTION), STATUS_BAD_PARCEL,
       CallFailure::BROKEN},
      {"over the limit", Host::REPLIES, replyHeader(PARCEL_MAX_BYTES + 4), STATUS_PARCEL_TOO_LARGE,
       CallFailure::BROKEN},
      {"bytes past the reply", Host::REPLIES, plus(replyHeader(4), 8), STATUS_BAD_PARCEL,
       CallFailure::BROKEN},
      {"read, then closed", Host::REPLIES_AND_CLOSES, {}, STATUS_PEER_GONE, CallFailure::BROKEN},
      {"closed unread", Host::CLOSES_UNREAD, {}, STATUS_PEER_GONE, CallFailure::NOT_DELIVERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd client(ends[0]);
    UniqueFd host(ends[1]);
    std::thread hostThread([&] {
      if (c.host == Host::CLOSES_UNREAD) {
        pollfd request{host.get(), POLLIN, 0};
        (void)::poll(&request, 1, 2000);
      } else {
        FrameHeader header;
        Parcel data;
        EXPECT_EQ(receiveFrame(host.get(), PARCEL_MAX_BYTES, &header, &data), STATUS_OK);
        EXPECT_EQ(sendAll(host.get(), c.bytes.data(), c.bytes.size()), STATUS_OK);
      }
      if (c.host != Host::REPLIES) host.reset();
    });
    Parcel data;
    data.writeInt32(5);
    Parcel reply;
    CallFailure failure = CallFailure::NONE;
    // Within the socket's wake, so that a missing answer fails the case
    // with TIMED_OUT instead of hanging.
    const int32_t status =
        callOverConnection(client.get(), 1, 2, data, &reply, 0, Deadline::in(2000), &failure);
    hostThread.join();
    EXPECT_EQ(status, c.status) << statusName(status);
    EXPECT_EQ(failure, c.failure);
    if (c.failure != CallFailure::NONE) {
      EXPECT_EQ(reply.dataSize(), 0u);
    }
  }
}

}  // namespace
}  // namespace platform
