// The handler pool alone, with calls that are names and a runner that logs
// what it runs: slots, the queue, chain waits.
#include "ipc/handler_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "tests/support/watchdog.h"

namespace platform {
namespace {

struct FakeCall {
  explicit FakeCall(std::string callName = "", std::function<void()> moved = nullptr)
      : name(std::move(callName)), onFirstMove(std::move(moved)) {}
  FakeCall(FakeCall&& other) noexcept
      : name(std::move(other.name)), onFirstMove(std::exchange(other.onFirstMove, nullptr)) {
    if (onFirstMove) std::exchange(onFirstMove, nullptr)();
  }
  FakeCall& operator=(FakeCall&&) = default;

  std::string name;
  std::function<void()> onFirstMove;
};

template <typename Future>
void awaitReady(const Future& future, const char* what) {
  const testkit::Waiting waiting(what);
  future.wait();
}

struct Gate {
  void open() { opened.set_value(); }
  void await(const char* what) const { awaitReady(isOpen, what); }
  std::promise<void> opened;
  std::shared_future<void> isOpen = opened.get_future().share();
};

// Logs each run and hand-back. "block" waits for its release, "outer" waits
// for a reply on chain 7 while the calls of the chain come back, and "inner"
// is that reply; a call whose name ends in '!' closes its connection.
class LoggingRunner : public HandlerPool<FakeCall>::Runner {
 public:
  LoggingRunner() {
    pool.setSlots(1);
    int reply[2];
    EXPECT_EQ(::pipe2(reply, O_CLOEXEC), 0);
    replyRead.reset(reply[0]);
    replyWrite.reset(reply[1]);
  }

  bool runCall(FakeCall& call) override {
    note("run " + call.name);
    if (call.name == "block") {
      entered.open();
      release.await("the blocked call's release");
    } else if (call.name == "outer") {
      HandlerPool<FakeCall>::ChainWait wait(pool, 7);
      waiting.open();
      waitStatus = wait.untilReadable(replyRead.get(), Deadline::in(10000));
    } else if (call.name == "inner") {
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
  Gate entered, release, waiting;
  UniqueFd replyRead, replyWrite;
  int32_t waitStatus = -1;

 private:
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }

  std::mutex mutex_;
  std::vector<std::string> log_;
};

// submit() of `name` on a thread of its own.
std::future<bool> submitOnThread(LoggingRunner& runner, uint64_t chain, const char* name) {
  return std::async(std::launch::async, [&runner, chain, name] {
    return runner.pool.submit(1, chain, FakeCall{name});
  });
}

TEST(HandlerPoolTest, CallsWaitWhileEverySlotIsBusyAndRunInTurnsByUidWhenOneFrees) {
  LoggingRunner runner;
  std::future<bool> block = submitOnThread(runner, 0, "block");
  runner.entered.await("block to run");
  const struct {
    uid_t uid;
    const char* name;
  } queued[] = {{10, "a1"}, {10, "a2"}, {10, "a3"}, {20, "b1!"}, {30, "c1"}};
  for (const auto& call : queued) {
    EXPECT_FALSE(runner.pool.submit(call.uid, 0, FakeCall{call.name})) << call.name;
  }
  EXPECT_EQ(runner.log(), std::vector<std::string>{"run block"});
  // The slot's thread runs what waits once it has handed its own connection
  // back; b1 closed its connection, which is not handed back.
  runner.release.open();
  awaitReady(block, "block's thread to run the queue");
  EXPECT_FALSE(block.get());
  EXPECT_EQ(runner.log(),
            (std::vector<std::string>{"run block", "handBack block", "run a1", "handBack a1",
                                      "run b1!", "run c1", "handBack c1", "run a2", "handBack a2",
                                      "run a3", "handBack a3"}));
}

// A thread that gives the only slot back as another queues a call: one of
// the two must see the other, or the call stays queued with the slot free
// until some later call comes. The queued call's first move, into the queue,
// is where the test lets the slot's thread finish and return.
TEST(HandlerPoolTest, ACallQueuedAsTheSlotIsGivenBackIsNotLeftWaiting) {
  LoggingRunner runner;
  std::future<bool> block = submitOnThread(runner, 0, "block");
  runner.entered.await("block to run");
  EXPECT_FALSE(runner.pool.submit(1, 0, FakeCall{"late", [&] {
                                                   runner.release.open();
                                                   awaitReady(block, "block to give its slot back");
                                                 }}));
  // With nothing queued when it ended, block kept its connection's turn.
  EXPECT_TRUE(block.get());
  EXPECT_EQ(runner.log(), (std::vector<std::string>{"run block", "run late", "handBack late"}));
}

TEST(HandlerPoolTest, ACallOfAWaitingChainRunsOnItsThreadWhileTheOnlySlotIsBusy) {
  LoggingRunner runner;
  std::future<bool> outer = submitOnThread(runner, 7, "outer");  // holds the slot
  runner.waiting.await("outer to wait on its chain");
  // Another chain's call waits for the slot; the waiting chain's does not.
  EXPECT_FALSE(runner.pool.submit(1, 8, FakeCall{"other"}));
  EXPECT_FALSE(runner.pool.submit(1, 7, FakeCall{"inner"}));
  awaitReady(outer, "outer's wait to end");
  EXPECT_FALSE(outer.get());
  EXPECT_EQ(runner.waitStatus, STATUS_OK);
  EXPECT_EQ(runner.log(),
            (std::vector<std::string>{"run outer", "run inner", "handBack inner", "handBack outer",
                                      "run other", "handBack other"}));
}

}  // namespace
}  // namespace platform
