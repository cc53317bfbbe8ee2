// The batches alone, over an epoll set of event counters that are always
// ready, with ticks called by hand instead of by the timer.
#include "ipc/event_batches.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace platform {
namespace {

class EventBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(batches.start(2), 0);
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    for (int i = 0; i < 3; ++i) {
      counters.emplace_back(::eventfd(1, EFD_CLOEXEC));
      epoll_event event{EPOLLIN | EPOLLET, {.fd = counters.back().get()}};
      ASSERT_EQ(::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, counters.back().get(), &event), 0);
    }
  }

  // The counters' descriptors that `batch` takes, in order.
  std::vector<int> takeAll(EventBatches::Batch& batch) {
    std::vector<int> taken;
    epoll_event event;
    while (batches.take(batch, &event)) taken.push_back(event.data.fd);
    return taken;
  }

  bool timerRuns() {
    itimerspec left{};
    EXPECT_EQ(::timerfd_gettime(batches.timerFd(), &left), 0);
    return left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0;
  }

  EventBatches batches;
  UniqueFd epoll;
  std::vector<UniqueFd> counters;
};

TEST_F(EventBatchesTest, OnlyABatchThatTookNothingForAWholePeriodIsLentAndTheTimerStopsAfter) {
  EventBatches::Batch& held = batches.batch(0);
  EventBatches::Batch& other = batches.batch(1);
  ASSERT_EQ(batches.fill(held, epoll.get()), 3);
  EXPECT_TRUE(timerRuns());
  epoll_event event;
  ASSERT_TRUE(batches.take(held, &event));
  batches.onTick(other);
  // Progress between two ticks: nothing is lent.
  ASSERT_TRUE(batches.take(held, &event));
  batches.onTick(other);
  EXPECT_EQ(held.left(), 1u);
  // None since: the last event goes to the next thread that fills.
  batches.onTick(other);
  EXPECT_EQ(held.left(), 0u);
  EXPECT_FALSE(batches.take(held, &event));
  ASSERT_EQ(batches.fill(other, epoll.get()), 1);
  EXPECT_EQ(takeAll(other), std::vector<int>{counters[2].get()});
  EXPECT_TRUE(timerRuns());
  batches.onTick(other);
  EXPECT_FALSE(timerRuns()) << "nothing is left anywhere, and the timer still runs";
}

TEST_F(EventBatchesTest, AThreadAboutToWaitLendsItsRestAtOnceAndWakesAnother) {
  EventBatches::Batch& caller = batches.batch(0);
  EventBatches::Batch& other = batches.batch(1);
  ASSERT_EQ(batches.fill(caller, epoll.get()), 3);
  epoll_event event;
  ASSERT_TRUE(batches.take(caller, &event));
  // Stopped behind the batches' back, so that only the lending starts it.
  const itimerspec stop{};
  ASSERT_EQ(::timerfd_settime(batches.timerFd(), 0, &stop, nullptr), 0);
  batches.lendRest(caller);
  EXPECT_EQ(takeAll(caller), std::vector<int>{});
  // The timer fires at once, for a thread that waits to take them.
  pollfd fired{batches.timerFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&fired, 1, 10000), 1);
  ASSERT_EQ(batches.fill(other, epoll.get()), 2);
  EXPECT_EQ(takeAll(other), (std::vector<int>{counters[1].get(), counters[2].get()}));
}

}  // namespace
}  // namespace platform
