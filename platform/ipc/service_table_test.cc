#include "ipc/service_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/string16.h"

namespace platform {
namespace {

class Nameless : public LocalService {
 public:
  Nameless() : LocalService(std::nullopt) {}
};

TEST(ServiceTableTest, GivesEachServiceOneIdForGoodAndNoOtherIdFindsOne) {
  auto table = std::make_unique<ServiceTable>();
  // More than one chunk's worth.
  std::vector<sp<LocalService>> services;
  for (uint32_t id = 1; id <= 300; ++id) {
    services.push_back(sp<Nameless>::make());
    EXPECT_EQ(table->publish(services.back()), id);
  }
  EXPECT_EQ(table->publish(services[0]), 1u);
  EXPECT_EQ(table->publish(services[299]), 300u);
  for (uint32_t id = 1; id <= 300; ++id) EXPECT_EQ(table->find(id), services[id - 1]) << id;
  // Ids that a peer may send and no service has: none, past the last, past
  // the last chunk made, past the table's end.
  for (uint32_t unknown : {0u, 301u, 511u, 512u, 4096u * 256u, UINT32_MAX}) {
    EXPECT_EQ(table->find(unknown), nullptr) << unknown;
  }
}

}  // namespace
}  // namespace platform
