// The platform's own access to a parcel's insides, for the transport and the
// daemon. Not part of the public interface.
#pragma once

#include <cstdint>
#include <vector>

#include "base/wire_format.h"
#include "platform/parcel.h"

namespace platform {

class ParcelAccess {
 public:
  // Replaces the contents with bytes received from a peer and their object
  // table, positioned at 0. Checks the table against the data as the frame
  // rules say and the size against PARCEL_MAX_BYTES; on failure returns
  // STATUS_BAD_PARCEL or STATUS_PARCEL_TOO_LARGE and leaves the parcel empty.
  [[nodiscard]] static int32_t adopt(Parcel* parcel, std::vector<uint8_t> data,
                                     std::vector<uint32_t> objects);
  // The same for data that holds no reference, the common case, without
  // the object table's checks; the parcel keeps its own buffer and copies
  // `size` bytes into it, so that a parcel used for call after call
  // allocates nothing for small replies.
  [[nodiscard]] static int32_t adopt(Parcel* parcel, const uint8_t* data, size_t size);
  // The same, moving `data` in.
  [[nodiscard]] static int32_t adopt(Parcel* parcel, std::vector<uint8_t>&& data);

  static const std::vector<uint32_t>& objects(const Parcel& parcel) { return parcel.objects_; }

  // Empties the parcel and hands over its data buffer, so that its memory
  // can serve the next parcel instead of being freed and allocated again.
  static std::vector<uint8_t> release(Parcel* parcel);
  // Empties the parcel and gives it `buffer`, emptied, to write into.
  static void lend(Parcel* parcel, std::vector<uint8_t> buffer);

  // Appends or reads a reference without making it a live object, for code
  // that passes references on without calling them (the daemon).
  static int32_t writeReference(Parcel* parcel, const WireReference& reference);
  [[nodiscard]] static int32_t readReference(const Parcel& parcel, WireReference* reference);
};

}  // namespace platform
