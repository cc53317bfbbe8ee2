#include "ipc/fair_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(FairQueue, TakesTurnsByUidSoThatAFloodDelaysOthersByOneCallEach) {
  FairQueue<std::string> queue;
  for (const char* call : {"a1", "a2", "a3", "a4"}) queue.push(1000, call);
  queue.push(2000, "b1");
  queue.push(3000, "c1");
  queue.push(2000, "b2");
  EXPECT_EQ(queue.size(), 7u);
  std::vector<std::string> order;
  std::string call;
  while (queue.pop(&call)) order.push_back(call);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "a4"}));
  EXPECT_TRUE(queue.empty());
  // A uid that comes back after its calls ran out waits behind those queued.
  queue.push(2000, "b3");
  queue.push(1000, "a5");
  queue.push(2000, "b4");
  ASSERT_TRUE(queue.pop(&call));
  EXPECT_EQ(call, "b3");
  ASSERT_TRUE(queue.pop(&call));
  EXPECT_EQ(call, "a5");
}

}  // namespace
}  // namespace platform
