#include "sandbox/last_lines.h"

#include <algorithm>

namespace platform {

void LastLines::append(const char* bytes, size_t size) {
  // Only the last MAX_BYTES of a piece can be kept.
  const size_t taken = std::min(size, MAX_BYTES);
  text_.append(bytes + size - taken, taken);
  if (text_.size() > MAX_BYTES) text_.erase(0, text_.size() - MAX_BYTES);
  // A finished last line ends in a newline, which starts no line of its own.
  size_t newlines = 0;
  for (size_t at = text_.size() - (text_.empty() || text_.back() != '\n' ? 0 : 1); at > 0; --at) {
    if (text_[at - 1] == '\n' && ++newlines == MAX_LINES) {
      text_.erase(0, at);
      break;
    }
  }
}

std::vector<std::string> LastLines::lines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    const size_t end = text_.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text_.substr(start));
      break;
    }
    lines.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace platform
