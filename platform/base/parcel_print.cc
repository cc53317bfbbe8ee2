// Parcel::print: the rendering users read after every call. The format is
// described, with examples, in docs/wire-format.md.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/wire_coding.h"
#include "base/wire_format.h"
#include "platform/parcel.h"
#include "platform/text_output.h"

namespace platform {

namespace {

constexpr size_t ROW_BYTES = 16;
// Four words of 8 digits with a space between them: where the gloss starts.
constexpr size_t WORDS_COLUMN_WIDTH = 4 * 8 + 3;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

void appendHex(std::string* out, uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(HEX_DIGITS[(value >> shift) & 0xF]);
  }
}

bool isPrintable(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

class Printer {
 public:
  Printer(const uint8_t* data, size_t size) : data_(data), offsetDigits_(size > 0x10000 ? 6 : 4) {}

  std::string take() { return std::move(text_); }

  // A row of `length` plain data bytes at `offset`: their words (and bytes
  // short of a word), padded to the gloss column, then the gloss.
  void wordsRow(size_t offset, size_t length) {
    startRow(offset);
    size_t column = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
      separate(&column);
      appendHex(&text_, loadWord(data_ + offset + i), 8);
      column += 8;
    }
    // Only raw data (setData) can end short of a word; its bytes go one by
    // one so that no byte is invented.
    for (; i < length; ++i) {
      separate(&column);
      appendHex(&text_, data_[offset + i], 2);
      column += 2;
    }
    text_.append(WORDS_COLUMN_WIDTH - column, ' ');
    text_ += "  |";
    for (size_t at = offset; at < offset + length; ++at) {
      const uint8_t byte = data_[at];
      // The zero high byte of a UTF-16 code unit for ASCII text is left out,
      // so that such text reads as text.
      if (byte == 0 && at % 2 == 1 && isPrintable(data_[at - 1])) continue;
      text_.push_back(isPrintable(byte) ? static_cast<char>(byte) : '.');
    }
    text_.push_back('|');
  }

  void referenceRow(size_t offset) {
    startRow(offset);
    const uint8_t* at = data_ + offset;
    for (size_t i = 0; i < REFERENCE_BYTES; i += 4) {
      if (i != 0) text_.push_back(' ');
      appendHex(&text_, loadWord(at + i), 8);
    }
    const uint32_t kind = loadWord(at);
    if (kind == REFERENCE_NULL) {
      text_ += "  null reference";
    } else if (kind == REFERENCE_OBJECT) {
      text_ += "  reference to object ";
      text_ += std::to_string(loadWord(at + 4));
      text_ += " of host ";
      appendHex(&text_, loadWord(at + 8) | static_cast<uint64_t>(loadWord(at + 12)) << 32, 16);
      text_ += " owned by uid ";
      text_ += std::to_string(loadWord(at + 16));
    } else {
      // Parcels only ever hold the kinds above; this guards the renderer
      // rather than the format.
      text_ += "  reference of unknown kind";
    }
  }

 private:
  void startRow(size_t offset) {
    text_ += "\n  ";
    appendHex(&text_, offset, offsetDigits_);
    text_ += ": ";
  }

  void separate(size_t* column) {
    if (*column != 0) {
      text_.push_back(' ');
      ++*column;
    }
  }

  const uint8_t* data_;
  int offsetDigits_;
  std::string text_;
};

}  // namespace

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
  const size_t size = data_.size();
  if (size == 0) {
    out << "Parcel(empty)";
    return;
  }
  std::string header = "Parcel(" + std::to_string(size) + (size == 1 ? " byte" : " bytes");
  if (!objects_.empty()) {
    header += ", " + std::to_string(objects_.size()) +
              (objects_.size() == 1 ? " reference" : " references");
  }
  header += ")";
  Printer printer(data_.data(), size);
  size_t offset = 0;
  size_t nextObject = 0;
  while (offset < size) {
    if (nextObject < objects_.size() && objects_[nextObject] == offset) {
      printer.referenceRow(offset);
      offset += REFERENCE_BYTES;
      ++nextObject;
      continue;
    }
    size_t end = std::min(offset + ROW_BYTES, size);
    if (nextObject < objects_.size()) end = std::min<size_t>(end, objects_[nextObject]);
    printer.wordsRow(offset, end - offset);
    offset = end;
  }
  // One write, so that the rendering is never split by another thread's text.
  header += printer.take();
  out.write(header.data(), header.size());
}

}  // namespace platform
