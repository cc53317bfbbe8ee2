// What a client makes of what a host sends back: the statuses, and whether
// the request may be sent again, that docs/wire-format.md promises to
// another implementation of a host.
#include "ipc/connection_pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/frame.h"
#include "platform/status.h"
#include "tests/support/raw_frame.h"

namespace platform {
namespace {

TEST(ConnectionPoolTest, ReportsWhatTheHostSentBackAndWhetherARetryIsSafe) {
  enum class Host { REPLIES, REPLIES_AND_CLOSES, CLOSES_UNREAD };
  struct Case {
    const char* what;
    Host host;
    std::vector<uint8_t> bytes;
    int32_t status;
    CallFailure failure;
  };
  using testkit::rawFrame;
  // Replies with status 7. Headers that no receiver takes are frame_test.cc's.
  const FrameHeader empty{FRAME_REPLY, 7}, aWord{FRAME_REPLY, 7, 0, 0, 4};
  const std::vector<uint8_t> word(4);
  const Case cases[] = {
      {"a reply", Host::REPLIES, rawFrame(aWord, word), 7, CallFailure::NONE},
      {"words 3 to 6 set", Host::REPLIES, rawFrame({FRAME_REPLY, 7, 3, 4, 0, 0, 99}), 7,
       CallFailure::NONE},
      {"another version", Host::REPLIES, rawFrame(empty, {}, 0x33465150 /* PQF3 */),
       STATUS_WRONG_VERSION, CallFailure::BROKEN},
      // Shorter than our header, and then the end: refused all the same.
      {"version 1's refusal", Host::REPLIES_AND_CLOSES, versionRefusal(1), STATUS_WRONG_VERSION,
       CallFailure::BROKEN},
      {"a transaction", Host::REPLIES, rawFrame({FRAME_TRANSACTION, 7}), STATUS_BAD_PARCEL,
       CallFailure::BROKEN},
      {"over the limit", Host::REPLIES, rawFrame({FRAME_REPLY, 7, 0, 0, PARCEL_MAX_BYTES + 4}),
       STATUS_PARCEL_TOO_LARGE, CallFailure::BROKEN},
      {"bytes past the reply", Host::REPLIES, rawFrame(aWord, std::vector<uint8_t>(12)),
       STATUS_BAD_PARCEL, CallFailure::BROKEN},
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
