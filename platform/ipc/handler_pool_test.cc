// The handler pool alone, with calls that are names and a runner that logs
// what it runs: slots, the queue, chain waits.
#include "ipc/handler_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace platform {
namespace {

struct FakeCall {
  FakeCall() = default;
  explicit FakeCall(std::string callName, std::function<void()> moved = nullptr)
      : name(std::move(callName)), onFirstMove(std::move(moved)) {}
  FakeCall(FakeCall&& other) noexcept
      : name(std::move(other.name)), onFirstMove(std::exchange(other.onFirstMove, nullptr)) {
    if (onFirstMove) std::exchange(onFirstMove, nullptr)();
  }
  FakeCall& operator=(FakeCall&&) = default;

  std::string name;
  std::function<void()> onFirstMove;
};

// Opened once; a wait that is not over in far longer than any expected delay
// ends the test with what it waited for, rather than leaving it to hang.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void await(const char* what) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; })) {
      std::fprintf(stderr, "gave up waiting for %s\n", what);
      std::abort();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Logs each run and hand-back. "block-*" calls wait for their gate, "outer"
// waits for a reply on chain 7 while the calls of the chain come back, and
// "inner" is that reply; a call whose name ends in '!' closes its connection.
class LoggingRunner : public HandlerPool<FakeCall>::Runner {
 public:
  explicit LoggingRunner(size_t slots) { pool.setSlots(slots); }

  bool runCall(FakeCall& call) override {
    note("run " + call.name);
    if (call.name.starts_with("block-")) {
      entered[call.name.back() - 'X'].open();
      release[call.name.back() - 'X'].await("a blocked call's release");
    } else if (call.name == "outer") {
      outerThread = std::this_thread::get_id();
      HandlerPool<FakeCall>::ChainWait wait(pool, 7);
      waiting.open();
      waitStatus = wait.untilReadable(replyRead.get(), Deadline::in(10000));
    } else if (call.name == "inner") {
      innerThread = std::this_thread::get_id();
      EXPECT_EQ(::write(replyWrite.get(), "r", 1), 1);
    }
    return !call.name.ends_with("!");
  }
  void handBack(FakeCall& call) override { note("handBack " + call.name); }

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  HandlerPool<FakeCall> pool{*this};
  Gate entered[2], release[2], waiting;
  UniqueFd replyRead, replyWrite;
  int32_t waitStatus = -1;
  std::thread::id outerThread, innerThread;

 private:
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> log_;
};

// Runs `name` through the pool on a thread of its own; `ran` tells submit()'s
// answer once it returns.
std::thread submitOnThread(LoggingRunner& runner, uint64_t chain, const char* name, Gate* done,
                           bool* ran) {
  return std::thread([&runner, chain, name, done, ran] {
    *ran = runner.pool.submit(1, chain, FakeCall{name});
    done->open();
  });
}

TEST(HandlerPoolTest, CallsWaitWhileEverySlotIsBusyAndRunInTurnsByUidWhenOneFrees) {
  LoggingRunner runner(2);
  Gate doneX, doneY;
  bool ranX = false, ranY = false;
  std::thread x = submitOnThread(runner, 0, "block-X", &doneX, &ranX);
  runner.entered[0].await("block-X to run");
  std::thread y = submitOnThread(runner, 0, "block-Y", &doneY, &ranY);
  runner.entered[1].await("block-Y to run");
  const struct {
    uid_t uid;
    const char* name;
  } queued[] = {{10, "a1"}, {10, "a2"}, {10, "a3"}, {20, "b1!"}, {30, "c1"}};
  for (const auto& call : queued) {
    EXPECT_FALSE(runner.pool.submit(call.uid, 0, FakeCall{call.name})) << call.name;
  }
  EXPECT_EQ(runner.log(), (std::vector<std::string>{"run block-X", "run block-Y"}));

  // The first slot to free runs what waits, having handed its own
  // connection back; b1 closed its connection, which is not handed back.
  runner.release[0].open();
  doneX.await("block-X's thread to run the queue");
  x.join();
  EXPECT_FALSE(ranX);
  EXPECT_EQ(runner.log(),
            (std::vector<std::string>{"run block-X", "run block-Y", "handBack block-X", "run a1",
                                      "handBack a1", "run b1!", "run c1", "handBack c1", "run a2",
                                      "handBack a2", "run a3", "handBack a3"}));
  // With nothing queued, a call keeps its connection's turn.
  runner.release[1].open();
  doneY.await("block-Y to return");
  y.join();
  EXPECT_TRUE(ranY);
  EXPECT_EQ(runner.log().size(), 12u);
}

// A thread that gives the only slot back as another queues a call: one of
// the two must see the other, or the call stays queued with the slot free
// until some later call comes. The queued call's first move, into the queue,
// is where the test lets the slot's thread finish and return.
TEST(HandlerPoolTest, ACallQueuedAsTheSlotIsGivenBackIsNotLeftWaiting) {
  LoggingRunner runner(1);
  Gate doneX;
  bool ranX = false;
  std::thread x = submitOnThread(runner, 0, "block-X", &doneX, &ranX);
  runner.entered[0].await("block-X to run");
  EXPECT_FALSE(runner.pool.submit(1, 0, FakeCall{"late", [&] {
                                                   runner.release[0].open();
                                                   doneX.await("block-X to give its slot back");
                                                 }}));
  x.join();
  EXPECT_TRUE(ranX);
  EXPECT_EQ(runner.log(), (std::vector<std::string>{"run block-X", "run late", "handBack late"}));
}

TEST(HandlerPoolTest, ACallOfAWaitingChainRunsOnItsThreadWhileTheOnlySlotIsBusy) {
  LoggingRunner runner(1);
  int reply[2];
  ASSERT_EQ(::pipe2(reply, O_CLOEXEC), 0);
  runner.replyRead.reset(reply[0]);
  runner.replyWrite.reset(reply[1]);
  Gate done;
  bool ran = true;
  std::thread outer = submitOnThread(runner, 7, "outer", &done, &ran);  // holds the slot
  runner.waiting.await("outer to wait on its chain");
  // Another chain's call waits for the slot; the waiting chain's does not.
  EXPECT_FALSE(runner.pool.submit(1, 8, FakeCall{"other"}));
  EXPECT_FALSE(runner.pool.submit(1, 7, FakeCall{"inner"}));
  done.await("outer's wait to end");
  outer.join();
  EXPECT_EQ(runner.waitStatus, STATUS_OK);
  EXPECT_EQ(runner.innerThread, runner.outerThread);
  EXPECT_FALSE(ran);
  EXPECT_EQ(runner.log(),
            (std::vector<std::string>{"run outer", "run inner", "handBack inner", "handBack outer",
                                      "run other", "handBack other"}));
}

}  // namespace
}  // namespace platform
