#include "base/system_call.h"

#include <errno.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RetryInterruptedTest, RepeatsOnlyACallThatASignalInterrupted) {
  // Interrupted twice, then done with 7. errno still says EINTR on that
  // success, which must not count: a fourth call would give 8.
  int calls = 0;
  EXPECT_EQ(retryInterrupted([&] {
              ++calls;
              errno = calls <= 3 ? EINTR : 0;
              return calls <= 2 ? -1 : calls + 4;
            }),
            7);
  EXPECT_EQ(calls, 3);

  // Any other failure comes back at once, with its errno; a second call
  // would succeed, so a retry shows.
  calls = 0;
  const int result = retryInterrupted([&] {
    errno = EAGAIN;
    return ++calls == 1 ? -1 : 0;
  });
  const int error = errno;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EAGAIN);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace platform
