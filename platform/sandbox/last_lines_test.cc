// The kept tail of a child's standard error: its lines however the reads cut
// them, and its two bounds.

#include "sandbox/last_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using Lines = std::vector<std::string>;

std::string numberedLines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST(LastLines, KeepsTheLastLinesWithinBothBounds) {
  Lines lastTen;
  for (int i = 3; i <= 12; ++i) lastTen.push_back(std::to_string(i));
  const std::string longLine(LastLines::MAX_BYTES + 100, 'x');
  const std::vector<std::pair<Lines, Lines>> cases{
      {{}, {}},
      {{"why\n"}, {"why"}},
      {{"wh", "y\nunfin", "ished"}, {"why", "unfinished"}},
      {{"\n", "after a blank\n"}, {"", "after a blank"}},
      {{numberedLines(1, 12)}, lastTen},
      {{numberedLines(1, 2), numberedLines(3, 11), "12\n"}, lastTen},
      {{numberedLines(1, 11), "12"}, lastTen},
      // 4096 bytes in all: the end of the long line, its newline, "end\n".
      {{longLine + "\n", "end\n"}, {std::string(LastLines::MAX_BYTES - 5, 'x'), "end"}},
      {{"first\n", longLine}, {std::string(LastLines::MAX_BYTES, 'x')}},
  };
  for (const auto& [pieces, expected] : cases) {
    LastLines lastLines;
    for (const std::string& piece : pieces) lastLines.append(piece.data(), piece.size());
    EXPECT_EQ(lastLines.lines(), expected) << "after " << pieces.size() << " pieces";
  }
}

}  // namespace
}  // namespace platform
