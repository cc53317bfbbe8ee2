// A bound on every wait in the tests that could hang: a child that never
// answers, a pipe that never fills, a call that never returns. CTest ends a
// hung test only at its own timeout and says nothing of why; the watchdog
// ends it well before, saying what it waited for.
#pragma once

#include <chrono>
#include <string>

namespace testkit {

// How long one named wait may last, and one whole test: far beyond any
// delay of a loaded machine under the sanitizers (the longest case took 56 s
// there), within CTest's 120 s.
inline constexpr std::chrono::seconds WAIT_BOUND{40};
inline constexpr std::chrono::seconds TEST_BOUND{90};

// Names a wait for as long as it lives. Should it outlive `bound`, the
// process writes "watchdog: TEST gave up after N s waiting for WHAT" to
// standard error and ends with status 1; the processes the kit started die
// with it (PR_SET_PDEATHSIG). Any thread may hold one; they nest. A timer
// and its signal keep watch, not a thread, so that a test stays free to
// fork; a forked child inherits no timer, and its waits go unwatched.
class Waiting {
 public:
  explicit Waiting(const std::string& what, std::chrono::seconds bound = WAIT_BOUND);
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  int slot_;  // -1 when every slot was taken: the wait goes unwatched
};

}  // namespace testkit
