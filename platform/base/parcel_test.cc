/*
 * Exercises Parcel through its public calls and through ParcelAccess, which reaches the object
 * table and raw references. The tests pin the byte layout of each value kind. They check that
 * every read of a truncated or malformed frame fails with a specific status, stores an empty value
 * and leaves the position where it was, and they check how adopt() validates object tables.
 * Further tests cover the sticky size limit, the alignment and offset shifting done by
 * appendFrom(), the exact text of print(), and passing a data buffer from parcel to parcel through
 * release() and lend().
 */
#include "platform/parcel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/parcel_access.h"
#include "base/wire_format.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"

namespace platform {
namespace {

// An object reference with every field non-zero. Its host spans two words, so the print test shows
// both halves: the low word 89abcdef first, then 01234567.
const WireReference OBJECT_REFERENCE{REFERENCE_OBJECT, 7, 0x0123456789abcdefULL, 1000};

// Copies the whole data regardless of the read position, so layouts compare as plain byte vectors.
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// print() makes a single write to the TextOutput, so the string holds the whole rendering.
std::string printed(const Parcel& parcel) {
  std::string text;
  TextOutput out(&text);
  parcel.print(out);
  return text;
}

TEST(ParcelTest, WritesTheDocumentedLayout) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInt32(5), STATUS_OK);
  EXPECT_EQ(parcel.writeString16(String16("hi")), STATUS_OK);
  EXPECT_EQ(parcel.writeNullString16(), STATUS_OK);
  EXPECT_EQ(parcel.writeInterfaceToken(String16("a")), STATUS_OK);
  EXPECT_EQ(ParcelAccess::writeReference(&parcel, WireReference{}), STATUS_OK);
  // Layout traced: the int takes bytes 0-3; "hi" is a length word 2 and two UTF-16 units (12 bytes
  // so far); a null string is length -1 (16); the token is the TOKN marker, length 1, 'a' and two
  // padding bytes to the next word (28); a null reference is 20 zero bytes (48).
  const std::vector<uint8_t> expected = {
      5,   0,   0,   0,   2, 0, 0, 0, 'h', 0, 'i', 0, 0xff, 0xff, 0xff, 0xff,
      'T', 'O', 'K', 'N', 1, 0, 0, 0, 'a', 0, 0,   0, 0,    0,    0,    0,
      0,   0,   0,   0,   0, 0, 0, 0, 0,   0, 0,   0, 0,    0,    0,    0};
  EXPECT_EQ(bytesOf(parcel), expected);
  // Only the reference gets a table entry, at its offset 28; the other values leave none.
  EXPECT_EQ(ParcelAccess::objects(parcel), std::vector<uint32_t>{28});

  EXPECT_EQ(parcel.readInt32(), 5);
  EXPECT_EQ(parcel.readString16(), String16("hi"));
  // Starts non-empty, so the check proves that reading a null string clears the output rather than
  // leaving it.
  String16 absent(u"x");
  EXPECT_EQ(parcel.readString16(&absent), STATUS_OK);
  EXPECT_TRUE(absent.empty());
  EXPECT_EQ(parcel.enforceInterface(String16("a")), STATUS_OK);
  // Starts non-null, so the read is seen to overwrite every field with the null reference.
  WireReference reference{REFERENCE_OBJECT, 1, 2, 3};
  EXPECT_EQ(ParcelAccess::readReference(parcel, &reference), STATUS_OK);
  EXPECT_EQ(reference, WireReference{});
  // The reads consumed the data exactly, with nothing skipped or left over.
  EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
}

// One value of each kind, written in order, with how to read it back. A read
// that fails must leave the position where it was and store an empty value.
struct Step {
  std::function<void(Parcel*)> write;
  std::function<int32_t(const Parcel&)> read;
  // What the read must return when a prefix ends inside this value; most kinds report missing
  // bytes.
  int32_t truncatedStatus = STATUS_NOT_ENOUGH_DATA;
};

// Each read lambda seeds its output with a non-empty value and checks it afterwards, so a failed
// read that forgets to clear its output is caught.
std::vector<Step> everyKind() {
  auto stringStep = [](std::u16string text) {
    return Step{[=](Parcel* p) { p->writeString16(String16(text)); },
                [=](const Parcel& p) {
                  String16 read(u"junk");
                  const int32_t status = p.readString16(&read);
                  EXPECT_EQ(read, status == STATUS_OK ? String16(text) : String16());
                  return status;
                }};
  };
  // The strings cover a surrogate pair plus a non-ASCII unit (four units, 8 bytes), an odd count
  // whose 6 bytes need 2 bytes of padding, and an empty string, which is a length word alone.
  return {
      {[](Parcel* p) { p->writeInt32(-7); },
       [](const Parcel& p) {
         int32_t value = 1;
         const int32_t status = p.readInt32(&value);
         EXPECT_EQ(value, status == STATUS_OK ? -7 : 0);
         return status;
       }},
      stringStep(u"h\u00E9\U00010348"),
      stringStep(u"odd"),
      stringStep(u""),
      {[](Parcel* p) { p->writeNullString16(); },
       [](const Parcel& p) {
         String16 read(u"junk");
         const int32_t status = p.readString16(&read);
         EXPECT_TRUE(read.empty());
         return status;
       }},
      {[](Parcel* p) { p->writeInterfaceToken(String16("pelquin.demo.IEcho")); },
       [](const Parcel& p) { return p.enforceInterface(String16("pelquin.demo.IEcho")); }},
      {[](Parcel* p) { ParcelAccess::writeReference(p, OBJECT_REFERENCE); },
       [](const Parcel& p) {
         // A non-null start value, so a failed read is seen to reset it to the null reference.
         WireReference read{REFERENCE_OBJECT, 1, 1};
         const int32_t status = ParcelAccess::readReference(p, &read);
         EXPECT_EQ(read, status == STATUS_OK ? OBJECT_REFERENCE : WireReference());
         return status;
       },
       // Without the object table entry (a prefix cannot carry it), the
       // bytes are not a reference.
       STATUS_BAD_TYPE},
  };
}

TEST(ParcelTest, ReadsBackWhatWasWrittenAndFailsCleanlyOnEveryPrefix) {
  const std::vector<Step> steps = everyKind();
  Parcel full;
  // ends[i] is the data size just after step i wrote, that is, where value i ends.
  std::vector<size_t> ends;
  for (const Step& step : steps) {
    step.write(&full);
    ends.push_back(full.dataSize());
  }
  // Read back in order from the full parcel, each value must succeed, and together they consume
  // all the data.
  for (const Step& step : steps) EXPECT_EQ(step.read(full), STATUS_OK);
  EXPECT_EQ(full.dataPosition(), full.dataSize());

  // Replays every strict prefix: values wholly inside it read as before, and the first that
  // crosses its end must fail with its truncatedStatus and leave the position at its start. With a
  // 2-byte prefix, the int32 ends at 4, so its read fails and the position stays 0.
  for (size_t size = 0; size < full.dataSize(); ++size) {
    SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes");
    Parcel prefix;
    // setData() gives raw bytes with no object table, which is why the reference step expects
    // STATUS_BAD_TYPE.
    ASSERT_EQ(prefix.setData(full.data(), size), STATUS_OK);
    size_t start = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (ends[i] <= size) {
        EXPECT_EQ(steps[i].read(prefix), STATUS_OK);
        start = ends[i];
        continue;
      }
      EXPECT_EQ(steps[i].read(prefix), steps[i].truncatedStatus);
      EXPECT_EQ(prefix.dataPosition(), start);
      // Later values are not read: after a failure the position is not at the next value.
      break;
    }
  }
}

// Only -1 means a null string, so lengths -2 and 0x80000000 are malformed. A positive length that
// the data cannot hold, padding to a word included, is reported as missing data, even 0x7fffffff.
// For example, length 3 needs 6 bytes of units plus 2 of padding after the length word.
TEST(ParcelTest, RejectsHostileBytes) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t status;
  } strings[] = {
      {"length -2", {0xfe, 0xff, 0xff, 0xff}, STATUS_BAD_PARCEL},
      {"most negative length", {0, 0, 0, 0x80}, STATUS_BAD_PARCEL},
      {"huge length", {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0}, STATUS_NOT_ENOUGH_DATA},
      {"length past the data", {3, 0, 0, 0, 'a', 0, 'b', 0}, STATUS_NOT_ENOUGH_DATA},
      {"padding missing", {3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}, STATUS_NOT_ENOUGH_DATA},
      {"odd size", {1, 0, 0, 0, 'a'}, STATUS_NOT_ENOUGH_DATA},
      {"short length", {1, 0}, STATUS_NOT_ENOUGH_DATA},
  };
  for (const auto& c : strings) {
    Parcel parcel;
    ASSERT_EQ(parcel.setData(c.bytes.data(), c.bytes.size()), STATUS_OK);
    String16 text(u"junk");
    EXPECT_EQ(parcel.readString16(&text), c.status) << c.name;
    EXPECT_TRUE(text.empty()) << c.name;
    EXPECT_EQ(parcel.dataPosition(), 0u) << c.name;
  }

  // A token frame of 13 bytes: marker, length 1, 'b' with its padding, then one stray byte.
  const uint8_t bytes[] = {'T', 'O', 'K', 'N', 1, 0, 0, 0, 'b', 0, 0, 0, 9};
  Parcel parcel;
  ASSERT_EQ(parcel.setData(bytes, sizeof(bytes)), STATUS_OK);
  // A token that does not match fails without moving the position.
  EXPECT_EQ(parcel.enforceInterface(String16("a")), STATUS_WRONG_INTERFACE);
  EXPECT_EQ(parcel.dataPosition(), 0u);
  // At offset 4 the bytes are a length word, not the marker, so the frame is malformed; with no
  // object table the same place cannot be read as a reference either.
  parcel.setDataPosition(4);
  EXPECT_EQ(parcel.enforceInterface(String16("b")), STATUS_BAD_PARCEL);
  WireReference reference;
  EXPECT_EQ(ParcelAccess::readReference(parcel, &reference), STATUS_BAD_TYPE);
  EXPECT_EQ(parcel.dataPosition(), 4u);
  // Only one byte is left at 12, so the int read yields 0 and leaves the position at 12.
  parcel.setDataPosition(12);
  EXPECT_EQ(parcel.readInt32(), 0);
  EXPECT_EQ(parcel.dataPosition(), 12u);
  // A position past the end is accepted; the read there fails and still zeroes its output.
  parcel.setDataPosition(100);
  uint32_t word = 1;
  EXPECT_EQ(parcel.readUint32(&word), STATUS_NOT_ENOUGH_DATA);
  EXPECT_EQ(word, 0u);
}

TEST(ParcelTest, AdoptChecksTheObjectTable) {
  Parcel source;
  ParcelAccess::writeReference(&source, WireReference());
  ParcelAccess::writeReference(&source, OBJECT_REFERENCE);
  // 40 bytes: a null reference at 0 and OBJECT_REFERENCE at 20.
  const std::vector<uint8_t> valid = bytesOf(source);
  auto withByte = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> bytes = valid;
    bytes[at] = value;
    return bytes;
  };
  // Each bad table breaks one rule. Entries must be word-aligned, ascending and at least 20 bytes
  // apart. Each must lie inside the data (24 + 20 passes 40). Each must hold a known kind, and a
  // null reference must be all zero. Byte 20 is the second reference's kind and byte 4 is the null
  // one's id. The 33-byte frame fails even though its one entry is a zeroed reference.
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    std::vector<uint32_t> objects;
    int32_t status;
  } cases[] = {
      {"valid", valid, {0, 20}, STATUS_OK},
      {"no table", valid, {}, STATUS_OK},
      {"odd size", std::vector<uint8_t>(33, 0), {0}, STATUS_BAD_PARCEL},
      {"too large", std::vector<uint8_t>(PARCEL_MAX_BYTES + 4, 0), {}, STATUS_PARCEL_TOO_LARGE},
      {"unaligned", std::vector<uint8_t>(40, 0), {2}, STATUS_BAD_PARCEL},
      {"overlapping", std::vector<uint8_t>(40, 0), {0, 12}, STATUS_BAD_PARCEL},
      {"descending", valid, {20, 0}, STATUS_BAD_PARCEL},
      {"past the end", valid, {24}, STATUS_BAD_PARCEL},
      {"more entries than fit", valid, {0, 20, 40}, STATUS_BAD_PARCEL},
      {"unknown kind", withByte(20, 2), {20}, STATUS_BAD_PARCEL},
      {"null with an id", withByte(4, 1), {0}, STATUS_BAD_PARCEL},
  };
  for (const auto& c : cases) {
    Parcel parcel;
    // The parcel holds 4 bytes before adopt(), so the size checks show that success replaces them
    // and that failure empties the parcel rather than leaving it as it was.
    parcel.writeInt32(1);
    EXPECT_EQ(ParcelAccess::adopt(&parcel, c.data, c.objects), c.status) << c.name;
    EXPECT_EQ(parcel.dataSize(), c.status == STATUS_OK ? c.data.size() : 0u) << c.name;
    EXPECT_EQ(parcel.objectCount(), c.status == STATUS_OK ? c.objects.size() : 0u) << c.name;
  }
}

TEST(ParcelTest, WritesStopAtTheLimitAndStayFailed) {
  Parcel parcel;
  // A length word plus (PARCEL_MAX_BYTES - 8) / 2 two-byte units fills the parcel to 4 bytes short
  // of the limit.
  const String16 big(std::u16string((PARCEL_MAX_BYTES - 8) / 2, u'x'));
  ASSERT_EQ(parcel.writeString16(big), STATUS_OK);
  ASSERT_EQ(parcel.dataSize(), PARCEL_MAX_BYTES - 4);
  EXPECT_EQ(parcel.writeInterfaceToken(String16("a")), STATUS_PARCEL_TOO_LARGE);
  EXPECT_EQ(parcel.dataSize(), PARCEL_MAX_BYTES - 4);        // not even the marker
  EXPECT_EQ(parcel.writeInt32(1), STATUS_PARCEL_TOO_LARGE);  // sticky, though it would fit
  EXPECT_EQ(parcel.writeStatus(), STATUS_PARCEL_TOO_LARGE);

  Parcel other;
  // Appending a failed parcel fails too, and leaves the destination failed.
  EXPECT_EQ(other.appendFrom(parcel), STATUS_PARCEL_TOO_LARGE);
  EXPECT_EQ(other.writeStatus(), STATUS_PARCEL_TOO_LARGE);

  // clear() is what resets the failed state.
  parcel.clear();
  EXPECT_EQ(parcel.writeStatus(), STATUS_OK);
  // PARCEL_MAX_BYTES / 2 units need the whole limit plus a length word; the failed write leaves no
  // partial string behind.
  EXPECT_EQ(parcel.writeString16(String16(std::u16string(PARCEL_MAX_BYTES / 2, u'x'))),
            STATUS_PARCEL_TOO_LARGE);
  EXPECT_EQ(parcel.dataSize(), 0u);
  std::vector<uint8_t> tooMany(PARCEL_MAX_BYTES + 1);
  EXPECT_EQ(other.setData(tooMany.data(), tooMany.size()), STATUS_PARCEL_TOO_LARGE);
}

// The three raw bytes are padded to 4 before the tail, so the tail's reference, at its offset 4,
// lands at 8 (size 28). Appending the parcel to itself puts the copy at 28, already aligned, so
// its reference is at 36 and the size becomes 56.
TEST(ParcelTest, AppendShiftsReferencesAfterAlignedData) {
  const uint8_t odd[] = {'a', 'b', 'c'};
  Parcel parcel;
  ASSERT_EQ(parcel.setData(odd, sizeof(odd)), STATUS_OK);
  Parcel tail;
  tail.writeInt32(2);
  ParcelAccess::writeReference(&tail, OBJECT_REFERENCE);
  ASSERT_EQ(parcel.appendFrom(tail), STATUS_OK);
  ASSERT_EQ(parcel.appendFrom(parcel), STATUS_OK);
  EXPECT_EQ(parcel.dataSize(), 56u);
  EXPECT_EQ(ParcelAccess::objects(parcel), (std::vector<uint32_t>{8, 36}));
  EXPECT_EQ(parcel.data()[3], 0);  // padding before the appended data
  for (size_t at : {8, 36}) {
    parcel.setDataPosition(at);
    WireReference reference;
    EXPECT_EQ(ParcelAccess::readReference(parcel, &reference), STATUS_OK);
    EXPECT_EQ(reference, OBJECT_REFERENCE);
  }
}

TEST(ParcelTest, PrintsWordsGlossAndReferences) {
  Parcel parcel;
  EXPECT_EQ(printed(parcel), "Parcel(empty)");

  parcel.writeInt32(3);
  parcel.writeInt32(0);
  parcel.writeInterfaceToken(String16("pelquin.demo.IEcho"));
  parcel.writeInt32(5);
  // 56 bytes: two ints, the token (marker, length 18 shown as 00000012, then 36 bytes of units)
  // and an int. Words show as little-endian values, so the marker's bytes T O K N read 4e4b4f54.
  // The gloss keeps byte order and drops the zero high byte after each ASCII unit, so 16 bytes of
  // units read as 8 characters.
  EXPECT_EQ(printed(parcel),
            "Parcel(56 bytes)\n"
            "  0000: 00000003 00000000 4e4b4f54 00000012  |........TOKN....|\n"
            "  0010: 00650070 0071006c 00690075 002e006e  |pelquin.|\n"
            "  0020: 00650064 006f006d 0049002e 00630045  |demo.IEc|\n"
            "  0030: 006f0068 00000005                    |ho....|");

  parcel.clear();
  parcel.writeInt32(1);
  ParcelAccess::writeReference(&parcel, WireReference());
  ParcelAccess::writeReference(&parcel, OBJECT_REFERENCE);
  // References take whole rows of five words, at 4 and 24 (0x18), and cut the plain rows around
  // them; 000003e8 is uid 1000.
  EXPECT_EQ(printed(parcel),
            "Parcel(44 bytes, 2 references)\n"
            "  0000: 00000001                             |....|\n"
            "  0004: 00000000 00000000 00000000 00000000 00000000  null reference\n"
            "  0018: 00000001 00000007 89abcdef 01234567 000003e8  reference to object 7 of host "
            "0123456789abcdef owned by uid 1000");

  // Control bytes (an escape sequence here) never reach the output raw.
  const std::string raw("Hi\x1b[31m\0\xff\ntail\x7f!\0z~", 19);
  ASSERT_EQ(parcel.setData(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), STATUS_OK);
  // The zero at offset 7 follows the printable 'm' at an odd offset, so the gloss drops it as a
  // high byte; the zero at 16 is at an even offset and shows as '.'. The last row holds 3 bytes,
  // less than a word, so they print one by one.
  EXPECT_EQ(printed(parcel),
            "Parcel(19 bytes)\n"
            "  0000: 5b1b6948 006d3133 61740aff 217f6c69  |Hi.[31m..tail.!|\n"
            "  0010: 00 7a 7e                             |.z~|");

  // Data longer than 0x10000 bytes switches offsets to six digits; 0x10004 bytes end with a 4-byte
  // row at 010000.
  const std::vector<uint8_t> large(0x10004, 0);
  ASSERT_EQ(parcel.setData(large.data(), large.size()), STATUS_OK);
  const std::string text = printed(parcel);
  EXPECT_EQ(text.rfind("Parcel(65540 bytes)\n  000000: 00000000", 0), 0u);
  EXPECT_NE(text.find("\n  00fff0: "), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind('\n')),
            "\n  010000: 00000000                             |....|");
}

TEST(ParcelTest, ABufferPassedFromParcelToParcelCarriesNothingOver) {
  Parcel sent;
  sent.writeInt32(7);
  ParcelAccess::writeReference(&sent, OBJECT_REFERENCE);
  // release() empties the parcel and returns an empty vector that keeps its capacity, at least the
  // 24 bytes just written.
  std::vector<uint8_t> buffer = ParcelAccess::release(&sent);
  EXPECT_EQ(sent.dataSize(), 0u);
  EXPECT_TRUE(ParcelAccess::objects(sent).empty());
  EXPECT_TRUE(buffer.empty());
  EXPECT_GE(buffer.capacity(), 4 + REFERENCE_BYTES);

  buffer.assign({1, 2, 3, 4});  // whatever a caller left in it
  Parcel next;
  next.writeInt32(9);
  // lend() discards both the buffer's stale bytes and what next held, so the next write starts at
  // 0.
  ParcelAccess::lend(&next, std::move(buffer));
  EXPECT_EQ(next.dataSize(), 0u);
  EXPECT_TRUE(ParcelAccess::objects(next).empty());
  next.writeInt32(5);
  EXPECT_EQ(next.dataSize(), 4u);
  EXPECT_EQ(next.readInt32(), 5);
}

}  // namespace
}  // namespace platform
