// TextOutput: the platform's text streams, aout (standard output) and aerr
// (standard error).
//
// Both streams buffer their text and share one ordering: before one stream
// takes text, the other hands over everything it holds, so at most one of
// them holds text at any time and the bytes reach the descriptors in the
// order of the calls even when both are redirected into the same pipe or
// file. aerr writes out at the end of every line; aout when its buffer fills,
// at flushTextOutput() and at exit. Text written after the exit flush (by a
// static destructor, say) goes out at once.
//
// A write error never ends the process: the stream drops what it holds and
// ignores later text. A write into a closed pipe raises SIGPIPE as it does for
// every command-line tool, so under the default disposition the process ends
// quietly, as `tool | head` expects.
//
// aout and aerr are safe to use from several threads; text from one call is
// never split by another thread's. A stream over a string is not locked.
#pragma once

#include <cstddef>
#include <string>

#include "platform/export.h"

namespace platform {

class String8;
class String16;

class PELQUIN_PLATFORM_API TextOutput {
 public:
  // A stream that collects its text into *sink, which must outlive it. For
  // tests and for composing text before it is shown.
  explicit TextOutput(std::string* sink);
  ~TextOutput();

  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  // Appends `length` bytes of text, which may include NULs.
  void write(const char* text, size_t length);
  // Hands everything buffered to the descriptor now.
  void flush();

  TextOutput& operator<<(const char* text);    // NUL-terminated; null writes nothing
  TextOutput& operator<<(int value);           // decimal
  TextOutput& operator<<(unsigned int value);  // decimal
  TextOutput& operator<<(const String8& text);
  // UTF-8, with U+FFFD for each lone surrogate.
  TextOutput& operator<<(const String16& text);

 private:
  friend struct TextOutputAccess;
  TextOutput(int fd, bool lineBuffered);

  int fd_ = -1;
  bool lineBuffered_ = false;
  bool failed_ = false;
  std::string* sink_ = nullptr;
  std::string buffer_;
};

extern PELQUIN_PLATFORM_API TextOutput& aout;
extern PELQUIN_PLATFORM_API TextOutput& aerr;

// Writes out what aout and aerr hold, in order. The IPC layer calls it before
// every call that may wait, so that what was written is visible meanwhile.
PELQUIN_PLATFORM_API void flushTextOutput();

}  // namespace platform
