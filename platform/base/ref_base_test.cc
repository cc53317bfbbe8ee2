/*
 * Counts strong references through sp copies, upcasts and moves, with a destruction counter that
 * shows when an object is released.
 */
#include "platform/ref_base.h"

#include <gtest/gtest.h>

#include <utility>

namespace platform {
namespace {

class Base : public RefBase {};

class Counted : public Base {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(RefBaseTest, StrongReferencesCountAndRelease) {
  int destroyed = 0;
  sp<Counted> first = sp<Counted>::make(&destroyed);
  EXPECT_EQ(first->strongCount(), 1);
  {
    sp<Counted> copy = first;
    EXPECT_EQ(first->strongCount(), 2);
    // An sp<Base> made from an sp<Counted> shares the same count.
    sp<Base> upcast = copy;
    EXPECT_EQ(first->strongCount(), 3);
  }
  EXPECT_EQ(first->strongCount(), 1);

  // A move hands the reference over: the source becomes null and the count stays 1.
  sp<Counted> moved = std::move(first);
  EXPECT_TRUE(first == nullptr);
  EXPECT_EQ(moved->strongCount(), 1);

  sp<Base> base(std::move(moved));
  EXPECT_EQ(base->strongCount(), 1);
  sp<Base> other = sp<Counted>::make(&destroyed);
  other = base;  // the object other held goes
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(base->strongCount(), 2);
  EXPECT_TRUE(other == base);

  other.clear();
  // Assigning nullptr releases like clear(), so both objects are now gone.
  base = nullptr;
  EXPECT_EQ(destroyed, 2);
  EXPECT_FALSE(base);
}

}  // namespace
}  // namespace platform
