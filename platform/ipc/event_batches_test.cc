// The batches alone, over an epoll set of event counters that are always
// ready, with the watch's ticks called by hand.
#include "ipc/event_batches.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc_stat.h"
#include "base/unique_fd.h"

namespace platform {
namespace {

class EventBatchesTest : public ::testing::Test {
 protected:
  // Two threads' batches, one seat between them.
  void SetUp() override {
    ASSERT_EQ(batches.start(2, 1), 0);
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

  // A test that failed may leave a thread waiting for the seat, or for
  // events: both are given before its future is waited for.
  void TearDown() override {
    for (int i = 0; i < 2; ++i) batches.lendRestAndSeat(batches.batch(i));
    for (const UniqueFd& counter : counters) ::eventfd_write(counter.get(), 1);
  }

  // Fills `batch` on a thread of its own, which waits for the seat.
  std::future<int>& fillElsewhere(EventBatches::Batch& batch) {
    return filling.emplace_back(
        std::async(std::launch::async, [&] { return batches.fill(batch, epoll.get()); }));
  }

  EventBatches batches;
  UniqueFd epoll;
  std::vector<UniqueFd> counters;
  // A deque, so that the futures stay where the tests hold them.
  std::deque<std::future<int>> filling;
};

constexpr auto BOUND = std::chrono::seconds(10);

// The thread that holds the batch runs (it calls the ticks): its rest goes
// once it took nothing for a whole period, its seat only after a few.
TEST_F(EventBatchesTest, ARunningThreadThatTookNothingLendsItsRestThenItsSeat) {
  EventBatches::Batch& held = batches.batch(0);
  EventBatches::Batch& other = batches.batch(1);
  ASSERT_EQ(batches.fill(held, epoll.get()), 3);
  std::future<int>& parked = fillElsewhere(other);
  epoll_event event;
  ASSERT_TRUE(batches.take(held, &event));
  EXPECT_TRUE(batches.tick());
  // Progress between two ticks: nothing is lent.
  ASSERT_TRUE(batches.take(held, &event));
  EXPECT_TRUE(batches.tick());
  EXPECT_EQ(held.left(), 1u);
  // None since: the last event is lent, and a lent event calls a waiting
  // thread through the wake counter.
  EXPECT_TRUE(batches.tick());
  EXPECT_EQ(held.left(), 0u);
  pollfd woken{batches.wakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&woken, 1, 0), 1);
  for (int stalled = 1; stalled < EventBatches::HELD_TICKS; ++stalled) {
    EXPECT_TRUE(held.seated()) << "a running thread lost its seat after " << stalled
                               << " ticks without an event";
    batches.tick();
  }
  EXPECT_FALSE(held.seated());
  ASSERT_EQ(parked.wait_for(BOUND), std::future_status::ready) << "the seat was never given up";
  ASSERT_EQ(parked.get(), 1);
  EXPECT_EQ(takeAll(other), std::vector<int>{counters[2].get()});
}

// Waits, within BOUND, until the thread `tid` of this process sleeps, as
// its stat tells: false if it never did.
bool awaitSleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto bound = std::chrono::steady_clock::now() + BOUND;
  for (ProcStat stat; !readProcStat(path.c_str(), &stat) || stat.state != 'S';) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

// The thread that holds the batch sleeps in a handler: its seat goes with
// its rest, after one whole period.
TEST_F(EventBatchesTest, ASleepingThreadThatTookNothingLendsItsSeatAtTheFirstChance) {
  EventBatches::Batch& held = batches.batch(0);
  EventBatches::Batch& other = batches.batch(1);
  std::promise<pid_t> filled;
  std::promise<void> wake;
  std::thread sleeper([&] {
    EXPECT_EQ(batches.fill(held, epoll.get()), 3);
    epoll_event event;
    EXPECT_TRUE(batches.take(held, &event));
    filled.set_value(::gettid());
    wake.get_future().wait();
  });
  EXPECT_TRUE(awaitSleep(filled.get_future().get()));
  std::future<int>& parked = fillElsewhere(other);
  batches.tick();
  batches.tick();
  EXPECT_FALSE(held.seated());
  const bool given = parked.wait_for(BOUND) == std::future_status::ready;
  EXPECT_TRUE(given) << "the seat was never given up";
  if (given) {
    EXPECT_EQ(parked.get(), 2);
    EXPECT_EQ(takeAll(other).size(), 2u);
    batches.lendRestAndSeat(other);
    // The sleeper, seatless with nothing left, is no reason to keep ticking.
    EXPECT_FALSE(batches.tick());
  }
  wake.set_value();
  sleeper.join();
}

TEST_F(EventBatchesTest, AThreadAboutToWaitLendsItsRestAndItsSeatAtOnce) {
  EventBatches::Batch& caller = batches.batch(0);
  EventBatches::Batch& other = batches.batch(1);
  ASSERT_EQ(batches.fill(caller, epoll.get()), 3);
  std::future<int>& parked = fillElsewhere(other);
  epoll_event event;
  ASSERT_TRUE(batches.take(caller, &event));
  batches.lendRestAndSeat(caller);
  EXPECT_EQ(takeAll(caller), std::vector<int>{});
  ASSERT_EQ(parked.wait_for(BOUND), std::future_status::ready) << "the seat was never given up";
  ASSERT_EQ(parked.get(), 2);
  EXPECT_EQ(takeAll(other), (std::vector<int>{counters[1].get(), counters[2].get()}));
  // Back from its wait, the caller waits for the seat in turn.
  std::future<int>& back = fillElsewhere(caller);
  ASSERT_EQ(::eventfd_write(counters[0].get(), 1), 0);
  batches.lendRestAndSeat(other);
  ASSERT_EQ(back.wait_for(BOUND), std::future_status::ready);
  EXPECT_GE(back.get(), 0);
}

// The watch found the thread held up, but by the time it takes the seat the
// thread waits on the set again, with the seat it saw: the seat stays, or
// more threads would wait on the set than there are seats.
TEST_F(EventBatchesTest, TheWatchTakesNoSeatFromAThreadBackToWaiting) {
  EventBatches::Batch& held = batches.batch(0);
  ASSERT_EQ(batches.fill(held, epoll.get()), 3);
  EXPECT_EQ(takeAll(held).size(), 3u);
  std::promise<pid_t> waiting;
  std::future<int>& again = filling.emplace_back(std::async(std::launch::async, [&] {
    waiting.set_value(::gettid());
    return batches.fill(held, epoll.get());
  }));
  ASSERT_TRUE(awaitSleep(waiting.get_future().get()));
  EXPECT_FALSE(batches.freeSeat(held));
  EXPECT_TRUE(held.seated());
  ASSERT_EQ(::eventfd_write(counters[0].get(), 1), 0);
  ASSERT_EQ(again.wait_for(BOUND), std::future_status::ready);
  EXPECT_EQ(again.get(), 1);
}

}  // namespace
}  // namespace platform
