/*
 * Checks the stat-file parser on fixed text, including names built to look like the fields, then
 * reads the calling thread's own stat file through readProcStat().
 */
#include "base/proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

TEST(ProcStatTest, TheFieldsAfterTheNameAreReadWhateverTheNameHolds) {
  struct Case {
    const char* text;
    bool parses;
    char state;
    pid_t parent;
  };
  // A case fails when the byte after the last ')' is not a space, when the text ends before close
  // + 4 ("12 (x) S" has size 8 and 9 is needed), or when the parent is signed.
  const Case cases[] = {
      {"12 (pelquin) S 7 12 12 0", true, 'S', 7},
      // A name that imitates the fields, as any process may choose.
      {"12 (x) R 1 (y) S 99 1 1", true, 'S', 99},
      {"12 (a b) D 3", true, 'D', 3},
      {"12 (cut", false, 0, 0},
      {"12 (x) S", false, 0, 0},
      {"12 (x) S -1 0", false, 0, 0},
      {"12 (x)S 1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    ProcStat stat;
    EXPECT_EQ(parseProcStat(c.text, &stat), c.parses) << c.text;
    if (!c.parses) continue;
    EXPECT_EQ(stat.state, c.state) << c.text;
    EXPECT_EQ(stat.parent, c.parent) << c.text;
  }
}

TEST(ProcStatTest, ThisThreadRunsAndItsParentIsOurs) {
  ProcStat stat;
  const std::string path = "/proc/self/task/" + std::to_string(::gettid()) + "/stat";
  ASSERT_TRUE(readProcStat(path.c_str(), &stat));
  // The thread is running while it reads its own file, so its state is 'R'.
  EXPECT_EQ(stat.state, 'R');
  EXPECT_EQ(stat.parent, ::getppid());
  EXPECT_FALSE(readProcStat("/proc/self/task/0/stat", &stat));
}

}  // namespace
}  // namespace platform
