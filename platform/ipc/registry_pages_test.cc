#include "ipc/registry_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/wire_format.h"
#include "platform/status.h"

namespace platform {
namespace {

// A page's total and count, and how many entries really follow them.
struct Page {
  int32_t total, count, written;
};
using Daemon = std::function<Page(int32_t start)>;

// `size` entries, announced as `total`, three to a page.
Daemon registry(int32_t size, int32_t total) {
  return [=](int32_t start) {
    const int32_t count = std::clamp(size - start, 0, 3);
    return Page{total, count, count};
  };
}
Daemon always(Page page) {
  return [=](int32_t) { return page; };
}

TEST(RegistryPagesTest, WalksPagesUntilTheTotalAndRefusesWhatItCannotRead) {
  const struct {
    std::string name;
    Daemon daemon;
    int32_t requestStatus, status;
    size_t requests;
  } cases[] = {
      {"three pages", registry(7, 7), STATUS_OK, STATUS_OK, 3},
      // Names went between pages: a page that brings nothing ends the walk.
      {"fewer than announced", registry(4, 10), STATUS_OK, STATUS_OK, 3},
      {"no end but the cap", always({INT32_MAX, 1000, 1000}), STATUS_OK, STATUS_OK,
       (REGISTRY_MAX_NAMES + 999) / 1000},
      {"a failed request", registry(7, 7), STATUS_PEER_GONE, STATUS_PEER_GONE, 1},
      {"a negative count", always({1, -1, 0}), STATUS_OK, STATUS_BAD_PARCEL, 1},
      {"an entry short", always({3, 3, 2}), STATUS_OK, STATUS_BAD_PARCEL, 1},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> kept;
    size_t requests = 0;
    const auto request = [&](const Parcel& data, Parcel* reply) {
      // A walk that does not stop fails here instead of running on.
      if (++requests > 1000) {
        ADD_FAILURE() << c.name << ": still asking after 1000 pages";
        return STATUS_UNKNOWN_ERROR;
      }
      const int32_t start = data.readInt32();
      const Page page = c.daemon(start);
      reply->writeInt32(page.total);
      reply->writeInt32(page.count);
      for (int32_t i = 0; i < page.written; ++i) reply->writeInt32(start + i);
      return c.requestStatus;
    };
    const auto readEntry = [&](const Parcel& reply) {
      return reply.readInt32(&kept.emplace_back()) == STATUS_OK;
    };
    EXPECT_EQ(readAllPages(request, readEntry), c.status) << c.name;
    EXPECT_EQ(requests, c.requests) << c.name;
    // Each page was asked from the count of entries kept before it.
    for (size_t i = 0; i < kept.size() && c.status == STATUS_OK; ++i) {
      ASSERT_EQ(kept[i], static_cast<int32_t>(i)) << c.name;
    }
  }
}

}  // namespace
}  // namespace platform
