#include "tests/support/watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/never_destroyed.h"
#include "tests/support/proc_info.h"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

struct Wait {
  std::string what;
  std::chrono::seconds bound;
  Clock::time_point until;
};

// The waits in progress, and the one thread that watches them. Never
// destroyed: a wait may still be in progress while exit() runs.
class Watchdog {
 public:
  // Returns once the thread waits. It allocates as it starts, and a test
  // that forked meanwhile would leave its child a locked allocator (the
  // sanitizers' is not made whole across fork, as the C library's is);
  // once it waits, it allocates nothing until it gives up.
  Watchdog() {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { watch(); });
    changed_.wait(lock, [this] { return waiting_; });
  }

  uint64_t add(std::string what, std::chrono::seconds bound) {
    std::lock_guard lock(mutex_);
    const uint64_t id = ++lastId_;
    waits_.emplace(id, Wait{std::move(what), bound, Clock::now() + bound});
    changed_.notify_all();
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    waits_.erase(id);
  }

 private:
  [[noreturn]] void watch() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    for (;;) {
      auto first = waits_.begin();
      for (auto it = waits_.begin(); it != waits_.end(); ++it) {
        if (it->second.until < first->second.until) first = it;
      }
      if (first == waits_.end()) {
        changed_.wait(lock);
      } else if (const Clock::time_point until = first->second.until; Clock::now() < until) {
        // A copy: the wait may end, and its entry go, while this one sleeps.
        changed_.wait_until(lock, until);
      } else {
        giveUp(first->second);
      }
    }
  }

  // One write, so that the line is whole whatever else the test prints; then
  // the processes the test started go with it, so that none holds CTest's
  // pipes open after.
  [[noreturn]] static void giveUp(const Wait& wait) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name =
        test == nullptr ? "the test" : std::string(test->test_suite_name()) + "." + test->name();
    const std::string line = "watchdog: " + name + " gave up after " +
                             std::to_string(wait.bound.count()) + " s waiting for " + wait.what +
                             "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    for (pid_t pid : descendantsOf(::getpid())) ::kill(pid, SIGKILL);
    std::_Exit(EXIT_FAILURE);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Wait> waits_;
  uint64_t lastId_ = 0;
  bool waiting_ = false;
  std::thread thread_;
};

Watchdog& watchdog() {
  static platform::NeverDestroyed<Watchdog> instance;
  return instance.get();
}

}  // namespace

Waiting::Waiting(std::string what, std::chrono::seconds bound)
    : id_(watchdog().add(std::move(what), bound)) {}

Waiting::~Waiting() { watchdog().remove(id_); }

}  // namespace testkit
