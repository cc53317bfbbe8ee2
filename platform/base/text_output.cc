#include "platform/text_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/system_call.h"
#include "platform/string16.h"
#include "platform/string8.h"

namespace platform {

namespace {

// aout hands its buffer to the descriptor once it holds this much.
constexpr size_t OUTPUT_BUFFER_BYTES = 8192;

// Holds an object that is never destroyed, so that the streams outlive every
// static object whose destructor may still write to them.
template <typename T>
union Forever {
  template <typename Make>
  explicit Forever(Make make) : value(make()) {}
  ~Forever() {}
  T value;
};

// Set, under the stream mutex, whenever a standard stream may hold text;
// cleared when both are drained. flushTextOutput() runs before every call
// that may wait, on every calling thread: with nothing held it takes no lock.
std::atomic<bool> mayHoldText{false};

// One lock for both standard streams: their ordering is one shared state.
std::mutex& streamMutex() {
  static Forever<std::mutex> mutex([] { return std::mutex(); });
  return mutex.value;
}

// Writes all of `length` bytes; false on any error.
[[nodiscard]] bool writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = retryInterrupted([&] { return ::write(fd, bytes, length); });
    if (written < 0) return false;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// Makes and drives the two standard streams, whose constructor is private.
struct TextOutputAccess {
  static TextOutput make(int fd, bool lineBuffered) { return TextOutput(fd, lineBuffered); }

  // Requires the stream mutex.
  static void drain(TextOutput* stream) {
    if (stream->buffer_.empty()) return;
    if (!stream->failed_ &&
        !writeAll(stream->fd_, stream->buffer_.data(), stream->buffer_.size())) {
      stream->failed_ = true;
    }
    stream->buffer_.clear();
    if (stream->failed_) stream->buffer_.shrink_to_fit();
  }

  static bool& exiting() {
    static bool value = false;
    return value;
  }
};

namespace {

void flushAtExit();

// The exit flush is registered with the first stream, so that it is in place
// before anything can write.
Forever<TextOutput> standardOutput([] {
  std::atexit(flushAtExit);
  return TextOutputAccess::make(STDOUT_FILENO, false);
});
Forever<TextOutput> standardError([] { return TextOutputAccess::make(STDERR_FILENO, true); });

// Once exit() has flushed the streams nothing would flush them again, so text
// written later (by a static destructor, say) goes out at once.
void flushAtExit() {
  std::lock_guard<std::mutex> lock(streamMutex());
  TextOutputAccess::drain(&standardOutput.value);
  TextOutputAccess::drain(&standardError.value);
  TextOutputAccess::exiting() = true;
}

}  // namespace

TextOutput& aout = standardOutput.value;
TextOutput& aerr = standardError.value;

TextOutput::TextOutput(std::string* sink) : sink_(sink) {}

TextOutput::TextOutput(int fd, bool lineBuffered) : fd_(fd), lineBuffered_(lineBuffered) {}

TextOutput::~TextOutput() {
  if (sink_ == nullptr) flush();
}

void TextOutput::write(const char* text, size_t length) {
  if (length == 0) return;
  if (sink_ != nullptr) {
    sink_->append(text, length);
    return;
  }
  std::lock_guard<std::mutex> lock(streamMutex());
  if (failed_) return;
  // At most one stream holds text at any time: taking text means handing
  // over what the other holds first, so the bytes leave in call order even
  // when both descriptors lead to the same pipe.
  TextOutput* other = this == &standardOutput.value ? &standardError.value : &standardOutput.value;
  if (other != this) TextOutputAccess::drain(other);
  buffer_.append(text, length);
  mayHoldText.store(true, std::memory_order_release);
  const bool lineEnded = lineBuffered_ && std::memchr(text, '\n', length) != nullptr;
  if (lineEnded || buffer_.size() >= OUTPUT_BUFFER_BYTES || TextOutputAccess::exiting()) {
    TextOutputAccess::drain(this);
  }
}

void TextOutput::flush() {
  if (sink_ != nullptr) return;
  std::lock_guard<std::mutex> lock(streamMutex());
  TextOutputAccess::drain(this);
}

TextOutput& TextOutput::operator<<(const char* text) {
  if (text != nullptr) write(text, std::strlen(text));
  return *this;
}

TextOutput& TextOutput::operator<<(int value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  write(digits, static_cast<size_t>(result.ptr - digits));
  return *this;
}

TextOutput& TextOutput::operator<<(unsigned int value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  write(digits, static_cast<size_t>(result.ptr - digits));
  return *this;
}

TextOutput& TextOutput::operator<<(const String8& text) {
  write(text.c_str(), text.size());
  return *this;
}

TextOutput& TextOutput::operator<<(const String16& text) {
  return *this << String8::fromUtf16(text);
}

void flushTextOutput() {
  if (!mayHoldText.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(streamMutex());
  // Only one of them holds text; the order matters nowhere else.
  TextOutputAccess::drain(&standardOutput.value);
  TextOutputAccess::drain(&standardError.value);
  mayHoldText.store(false, std::memory_order_relaxed);
}

}  // namespace platform
