// The tests' main: GoogleTest's own, with the watchdog bounding each test as
// a whole, so that a hang in a wait that no one named still ends with a
// message before CTest's timeout.
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/watchdog.h"

namespace {

class BoundEachTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    running_.emplace("the test to end", testkit::TEST_BOUND);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { running_.reset(); }

  std::optional<testkit::Waiting> running_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest owns the listeners it is given.
  ::testing::UnitTest::GetInstance()->listeners().Append(new BoundEachTest);
  return RUN_ALL_TESTS();
}
