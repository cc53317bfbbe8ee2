// The one walk through the service manager's paged answers (REGISTRY_LIST,
// REGISTRY_SHOW_HOLDERS; wire_format.h has their layout), for every listing
// the platform makes. The tests' independent registry client keeps a walk of
// its own on purpose, so that the daemon is not checked against this one.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/parcel.h"
#include "platform/string16.h"

namespace platform {

// Sends one page's request, whose body is `data` (the int32 index of the
// first entry wanted), and puts its reply in `*reply`; returns the request's
// status.
using PageRequest = std::function<int32_t(const Parcel& data, Parcel* reply)>;
// Reads one entry from a page at its read position and keeps it; false when
// the entry cannot be read.
using PageEntryReader = std::function<bool(const Parcel& page)>;

// Asks for page after page, each from the count of entries kept so far,
// until it has the total that the last page announced, a page brings
// nothing, or REGISTRY_MAX_NAMES entries are kept: the cap keeps a confused
// daemon from growing the listing without end. Names that come and go
// between pages may shift them, so an entry may be missed or seen twice;
// nothing else is assumed. STATUS_OK, the first failed request's status, or
// STATUS_BAD_PARCEL for a page that cannot be read (its header is short, its
// count negative, or an entry does not read); after a failure the caller
// drops what it kept.
[[nodiscard]] int32_t readAllPages(const PageRequest& request, const PageEntryReader& readEntry);

// Reads the service name of an entry; false when it does not read or is
// longer than NAME_MAX_UNITS, which no daemon registers. The cap of entries
// bounds a listing's memory only with this bound on each.
[[nodiscard]] bool readListedName(const Parcel& page, String16* name);

}  // namespace platform
