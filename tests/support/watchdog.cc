#include "tests/support/watchdog.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the timer's

// A wait in progress, laid out for the signal handler, which may take no
// lock and allocate nothing: its line is written when it is taken.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<int64_t> until{0};  // nanoseconds on the clock
  char line[512];
  size_t length = 0;
};

constexpr int SLOTS = 64;
Slot slots[SLOTS];
// Guards taking a slot and setting the timer; never taken by the handler.
std::mutex changing;
timer_t timer;
bool timerMade = false;

int64_t nowNs() { return Clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }

void onAlarm(int) {
  const int64_t now = nowNs();
  for (const Slot& slot : slots) {
    if (slot.taken.load(std::memory_order_acquire) &&
        slot.until.load(std::memory_order_relaxed) <= now) {
      (void)!::write(STDERR_FILENO, slot.line, slot.length);
      ::_exit(EXIT_FAILURE);
    }
  }
  // The wait ended as the timer fired, which is set for the next one.
}

// Under `changing`: the timer goes off at the first bound to pass, if any.
void setTimerLocked() {
  int64_t first = 0;
  for (const Slot& slot : slots) {
    const int64_t until = slot.until.load(std::memory_order_relaxed);
    if (slot.taken.load(std::memory_order_relaxed) && (first == 0 || until < first)) first = until;
  }
  itimerspec when{};  // all zero: off
  when.it_value.tv_sec = static_cast<time_t>(first / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(first % 1000000000);
  ::timer_settime(timer, TIMER_ABSTIME, &when, nullptr);
}

}  // namespace

Waiting::Waiting(const std::string& what, std::chrono::seconds bound) : slot_(-1) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string line =
      "watchdog: " +
      (test == nullptr ? std::string("the test")
                       : std::string(test->test_suite_name()) + "." + test->name()) +
      " gave up after " + std::to_string(bound.count()) + " s waiting for " + what + "\n";
  std::lock_guard lock(changing);
  if (!timerMade) {
    struct sigaction action {};
    action.sa_handler = onAlarm;
    action.sa_flags = SA_RESTART;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    if (::sigaction(SIGALRM, &action, nullptr) != 0 ||
        ::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
      return;
    }
    timerMade = true;
  }
  for (int i = 0; i < SLOTS; ++i) {
    Slot& slot = slots[i];
    if (slot.taken.load(std::memory_order_relaxed)) continue;
    slot.length = std::min(line.size(), sizeof(slot.line));
    std::memcpy(slot.line, line.data(), slot.length);
    slot.until.store(nowNs() + std::chrono::nanoseconds(bound).count(), std::memory_order_relaxed);
    slot.taken.store(true, std::memory_order_release);
    slot_ = i;
    setTimerLocked();
    return;
  }
}

Waiting::~Waiting() {
  if (slot_ < 0) return;
  std::lock_guard lock(changing);
  slots[slot_].taken.store(false, std::memory_order_release);
  setTimerLocked();
}

}  // namespace testkit
