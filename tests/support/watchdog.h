// A bound on every wait in the tests that could hang: a child that never
// answers, a pipe that never fills, a call that never returns. CTest ends a
// hung test only at its own timeout and says nothing of why; the watchdog
// ends it well before, saying what it waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testkit {

// How long one named wait may last, and one whole test: far beyond any
// delay of a loaded machine under the sanitizers, well within CTest's 120 s.
inline constexpr std::chrono::seconds WAIT_BOUND{40};
inline constexpr std::chrono::seconds TEST_BOUND{80};

// Names a wait for as long as it lives. Should it outlive `bound`, a
// watchdog thread writes "watchdog: TEST gave up after N s waiting for
// WHAT" to standard error, kills every process this one started, and ends
// this one with status 1. Any thread may hold one; they nest. Not for use
// in a child forked from a test (the watchdog's thread stays behind).
class Waiting {
 public:
  explicit Waiting(std::string what, std::chrono::seconds bound = WAIT_BOUND);
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  uint64_t id_;
};

}  // namespace testkit
