// Parcel reads and Parcel::print on arbitrary bytes, both as raw data
// (setData) and as a received parcel with an object table (adopt).
//
// Input: a mode byte; for adopt, a count byte and that many uint16 offsets
// (little-endian); an op count byte and that many op bytes; the rest is the
// parcel's data. Each op is one read, a position change or a reference read,
// checked against what the format says it must do.
//
// Reading a REFERENCE_OBJECT makes a proxy and nothing more: no host starts
// and no connection is made. connect() is replaced below to prove it.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/parcel_access.h"
#include "base/wire_format.h"
#include "fuzz_check.h"
#include "ipc/object_host.h"
#include "ipc/remote_object.h"
#include "platform/ibinder.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"

// Any connection attempt from a parcel read is a fault: reads must stay
// local. The executable's definition takes the place of the C library's.
extern "C" int connect(int, const sockaddr*, socklen_t) {
  std::fprintf(stderr, "a parcel read tried to connect\n");
  std::abort();
}

namespace {

using platform::Parcel;
using platform::ParcelAccess;
using platform::STATUS_OK;
using platform::String16;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
  uint16_t uint16() {
    uint16_t low = byte();
    return static_cast<uint16_t>(low | byte() << 8);
  }
  const uint8_t* rest() const { return data_; }
  size_t restSize() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

uint32_t wordAt(const Parcel& parcel, size_t offset) {
  const uint8_t* at = parcel.data() + offset;
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

size_t padTo4(size_t size) { return (size + 3) & ~size_t{3}; }

bool isReferenceAt(const Parcel& parcel, size_t offset) {
  for (uint32_t entry : ParcelAccess::objects(parcel)) {
    if (entry == offset) return true;
  }
  return false;
}

// The bytes a successful string read at `offset` consumed, by the format.
size_t stringBytesAt(const Parcel& parcel, size_t offset) {
  const auto length = static_cast<int32_t>(wordAt(parcel, offset));
  return length == -1 ? 4 : 4 + padTo4(size_t(length) * 2);
}

void checkString(const Parcel& parcel, size_t start, int32_t status, const String16& text) {
  const size_t end = parcel.dataPosition();
  if (status != STATUS_OK) {
    FUZZ_CHECK(end == start);
    FUZZ_CHECK(text.empty());
    return;
  }
  FUZZ_CHECK(end == start + stringBytesAt(parcel, start));
  FUZZ_CHECK(end <= parcel.dataSize());
  const auto length = static_cast<int32_t>(wordAt(parcel, start));
  FUZZ_CHECK(text.size() == (length == -1 ? 0 : size_t(length)));
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* unit = parcel.data() + start + 4 + 2 * i;
    FUZZ_CHECK(text[i] == static_cast<char16_t>(unit[0] | unit[1] << 8));
  }
}

void checkReference(const Parcel& parcel, size_t start, int32_t status,
                    const platform::sp<platform::IBinder>& object) {
  if (status != STATUS_OK) {
    FUZZ_CHECK(parcel.dataPosition() == start);
    FUZZ_CHECK(object == nullptr);
    return;
  }
  FUZZ_CHECK(isReferenceAt(parcel, start));
  FUZZ_CHECK(parcel.dataPosition() == start + platform::REFERENCE_BYTES);
  if (wordAt(parcel, start) == platform::REFERENCE_NULL) {
    FUZZ_CHECK(object == nullptr);
    return;
  }
  auto* remote = dynamic_cast<platform::RemoteObject*>(object.get());
  FUZZ_CHECK(remote != nullptr);
  FUZZ_CHECK(remote->reference().objectId == wordAt(parcel, start + 4));
  FUZZ_CHECK(remote->reference().hostId ==
             (wordAt(parcel, start + 8) | uint64_t{wordAt(parcel, start + 12)} << 32));
}

void runOp(const Parcel& parcel, uint8_t op) {
  static const String16 NAMES[] = {String16(), String16("pelquin.demo.IEcho"), String16("a")};
  const size_t start = parcel.dataPosition();
  const uint8_t argument = op >> 3;
  switch (op & 7) {
    case 0: {
      int32_t value = 1;
      const int32_t status = parcel.readInt32(&value);
      if (status == STATUS_OK) {
        FUZZ_CHECK(parcel.dataPosition() == start + 4);
        FUZZ_CHECK(value == static_cast<int32_t>(wordAt(parcel, start)));
      } else {
        FUZZ_CHECK(status == platform::STATUS_NOT_ENOUGH_DATA);
        FUZZ_CHECK(parcel.dataPosition() == start && value == 0);
      }
      break;
    }
    case 1:
      // Reads that return their value report failure only by it.
      FUZZ_CHECK(parcel.readInt32() == 0 || parcel.dataPosition() == start + 4);
      break;
    case 2: {
      String16 text(u"stale");
      const int32_t status = parcel.readString16(&text);
      checkString(parcel, start, status, text);
      break;
    }
    case 3: {
      platform::sp<platform::IBinder> object;
      const int32_t status = parcel.readStrongBinder(&object);
      checkReference(parcel, start, status, object);
      break;
    }
    case 4: {
      const String16& name = NAMES[argument % 3];
      const int32_t status = parcel.enforceInterface(name);
      if (status == STATUS_OK) {
        FUZZ_CHECK(wordAt(parcel, start) == platform::TOKEN_MARKER);
        FUZZ_CHECK(parcel.dataPosition() == start + 4 + stringBytesAt(parcel, start + 4));
      } else {
        FUZZ_CHECK(parcel.dataPosition() == start);
      }
      break;
    }
    case 5:
      // Positions in the first 124 bytes, or one past the end.
      parcel.setDataPosition(argument == 31 ? parcel.dataSize() + 1 : size_t{argument} * 4);
      break;
    case 6: {
      const String16 text = parcel.readString16();
      if (parcel.dataPosition() == start) FUZZ_CHECK(text.empty());
      break;
    }
    case 7: {
      platform::WireReference reference{7, 7, 7};
      const int32_t status = ParcelAccess::readReference(parcel, &reference);
      if (status != STATUS_OK) {
        FUZZ_CHECK(parcel.dataPosition() == start);
        FUZZ_CHECK(reference == platform::WireReference{});
      } else {
        FUZZ_CHECK(isReferenceAt(parcel, start));
        FUZZ_CHECK(reference.kind == wordAt(parcel, start));
      }
      break;
    }
  }
}

void checkPrint(const Parcel& parcel) {
  const size_t position = parcel.dataPosition();
  std::string text;
  {
    platform::TextOutput out(&text);
    parcel.print(out);
  }
  FUZZ_CHECK(parcel.dataPosition() == position);
  FUZZ_CHECK(text.rfind("Parcel(", 0) == 0);
  FUZZ_CHECK(text.back() != '\n');
  size_t lines = 0;
  for (char c : text) {
    FUZZ_CHECK(c == '\n' || (c >= 0x20 && c <= 0x7E));
    if (c == '\n') ++lines;
  }
  // A row shows at most 16 bytes of data, or one reference; never more rows
  // than bytes.
  if (parcel.dataSize() > 0) {
    FUZZ_CHECK(lines >=
               (parcel.dataSize() + platform::REFERENCE_BYTES - 1) / platform::REFERENCE_BYTES);
    FUZZ_CHECK(lines <= parcel.dataSize());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Input input(bytes, size);
  const uint8_t mode = input.byte();
  const bool adopt = (mode & 1) != 0;
  std::vector<uint32_t> table;
  if (adopt) {
    const size_t count = input.byte() & 7;
    for (size_t i = 0; i < count; ++i) table.push_back(input.uint16());
  }
  std::vector<uint8_t> ops(input.byte() & 63);
  for (uint8_t& op : ops) op = input.byte();
  std::vector<uint8_t> data(input.rest(), input.rest() + input.restSize());
  if (adopt && (mode & 2) != 0) data.resize(data.size() & ~size_t{3});

  Parcel parcel;
  if (adopt) {
    const std::vector<uint8_t> sent = data;
    const int32_t status = ParcelAccess::adopt(&parcel, std::move(data), table);
    if (status != STATUS_OK) {
      FUZZ_CHECK(status == platform::STATUS_BAD_PARCEL);
      FUZZ_CHECK(parcel.dataSize() == 0 && parcel.objectCount() == 0);
      return 0;
    }
    FUZZ_CHECK(parcel.dataSize() == sent.size());
    FUZZ_CHECK(sent.empty() || std::memcmp(parcel.data(), sent.data(), sent.size()) == 0);
    FUZZ_CHECK(ParcelAccess::objects(parcel) == table);
  } else {
    FUZZ_CHECK(parcel.setData(data.data(), data.size()) == STATUS_OK);
    FUZZ_CHECK(parcel.dataSize() == data.size() && parcel.objectCount() == 0);
  }

  for (uint8_t op : ops) runOp(parcel, op);
  // Only proxies were made: reading never starts hosting.
  FUZZ_CHECK(platform::ObjectHost::ifStarted() == nullptr);
  checkPrint(parcel);

  // A parcel appended to itself holds its data twice, references included.
  Parcel doubled(parcel);
  if (doubled.appendFrom(doubled) == STATUS_OK) {
    FUZZ_CHECK(doubled.dataSize() == padTo4(parcel.dataSize()) + parcel.dataSize());
    FUZZ_CHECK(doubled.objectCount() == 2 * parcel.objectCount());
    checkPrint(doubled);
  } else {
    FUZZ_CHECK(padTo4(parcel.dataSize()) + parcel.dataSize() > platform::PARCEL_MAX_BYTES);
  }
  return 0;
}
