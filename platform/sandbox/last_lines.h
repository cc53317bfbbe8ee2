// The last lines that a child wrote on its standard error, kept so that the
// sandbox can quote them when the child ends before its time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Bounded, so that a chatty service costs the sandbox no more than this
// however long it runs: at most MAX_LINES lines and MAX_BYTES bytes,
// newlines included. A line longer than that keeps its end.
class LastLines {
 public:
  static constexpr size_t MAX_LINES = 10;
  static constexpr size_t MAX_BYTES = 4096;

  // Adds what the child wrote next, in pieces as they were read.
  void append(const char* bytes, size_t size);

  // The kept lines, oldest first, without their newlines; the last one may
  // be unfinished.
  std::vector<std::string> lines() const;

 private:
  std::string text_;
};

}  // namespace platform
