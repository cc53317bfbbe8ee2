/*
 * Walks the registry's paged answers. Each request carries the number of entries kept so far as
 * its start index. Each page's total and count header decides whether another page is asked for.
 */
#include "ipc/registry_pages.h"

#include <cstddef>

#include "base/wire_format.h"
#include "platform/limits.h"
#include "platform/status.h"

namespace platform {

int32_t readAllPages(const PageRequest& request, const PageEntryReader& readEntry) {
  size_t kept = 0;
  for (;;) {
    Parcel data;
    Parcel page;
    data.writeInt32(static_cast<int32_t>(kept));
    if (int32_t status = request(data, &page); status != STATUS_OK) return status;
    int32_t total = 0;
    int32_t count = 0;
    if (page.readInt32(&total) != STATUS_OK || page.readInt32(&count) != STATUS_OK || count < 0) {
      return STATUS_BAD_PARCEL;
    }
    for (int32_t i = 0; i < count; ++i) {
      if (!readEntry(page)) return STATUS_BAD_PARCEL;
      ++kept;
    }
    // With 7 names, three to a page, the requests start at 0, 3 and 6. After the third page kept
    // is 7, which reaches the total, so the walk ends.
    if (count == 0 || kept >= static_cast<size_t>(total) || kept >= REGISTRY_MAX_NAMES) {
      return STATUS_OK;
    }
  }
}

bool readListedName(const Parcel& page, String16* name) {
  return page.readString16(name) == STATUS_OK && name->size() <= NAME_MAX_UNITS;
}

}  // namespace platform
