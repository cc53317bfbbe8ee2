// The bound on the daemon's log text: a cut never splits a UTF-8 character.
#include "registryd/daemon_log.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(CutBetweenCharacters, EndsAtTheLastWholeCharacterWithinTheBound) {
  // "a", then e-acute (2 bytes), the euro sign (3 bytes) and U+1F600 (4).
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const struct {
    size_t bound;
    size_t kept;
  } cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {99, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutBetweenCharacters(text, c.bound), text.substr(0, c.kept)) << "bound " << c.bound;
  }
}

}  // namespace
}  // namespace platform
