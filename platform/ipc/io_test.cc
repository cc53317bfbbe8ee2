/*
 * Checks that peerEnded() and endedPeers() judge a socketpair only by whether its far end closed,
 * shut down for writing or stayed, never by unread bytes waiting on the near end. Each case builds
 * a pair, acts on the far end and checks the near end alone; then all near ends go to endedPeers()
 * in one call.
 */
#include "ipc/io.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace platform {
namespace {

TEST(PeerEndTest, OnlyTheEndCountsNotBytesThatArrive) {
  const auto sendByte = [](UniqueFd& far) { EXPECT_EQ(::send(far.get(), "x", 1, 0), 1); };
  const struct {
    std::string name;
    std::function<void(UniqueFd& far)> act;
    bool ended;
  } cases[] = {
      {"idle", [](UniqueFd&) {}, false},
      {"unread bytes", sendByte, false},
      {"closed", [](UniqueFd& far) { far.reset(); }, true},
      {"closed with bytes unread",
       [&](UniqueFd& far) {
         sendByte(far);
         far.reset();
       },
       true},
      {"shut down for writing", [](UniqueFd& far) { ::shutdown(far.get(), SHUT_WR); }, true},
  };
  // `ends` keeps both ends of every pair open until the test ends, so only a case's own act closes
  // a far end.
  std::vector<UniqueFd> ends;
  std::vector<int> nears;
  std::vector<size_t> ended;
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ends.emplace_back(pair[0]);
    ends.emplace_back(pair[1]);
    // ends.back() is pair[1], the far end just added.
    c.act(ends.back());
    EXPECT_EQ(peerEnded(pair[0]), c.ended) << c.name;
    // Taken before the push, nears.size() is this case's index: 2, 3 and 4 for the three ended
    // cases, the ascending list endedPeers() must return.
    if (c.ended) ended.push_back(nears.size());
    nears.push_back(pair[0]);
  }
  EXPECT_EQ(endedPeers(nears), ended);
  EXPECT_TRUE(peerEnded(-1));
  // A wait on a peer that stays ends with its time.
  EXPECT_FALSE(peerEnded(nears[0], 10));
}

}  // namespace
}  // namespace platform
