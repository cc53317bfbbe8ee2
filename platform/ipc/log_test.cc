/*
 * Checks that a handler set with setHostLogHandler() receives each line with its priority as an
 * int until it is cleared, and that standardErrorIsJournal() and formatLogLine() choose and shape
 * the journal form. The journal check sets and unsets JOURNAL_STREAM in this process's
 * environment.
 */
#include "ipc/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_log.h"

namespace platform {
namespace {

// Filled by remember() while it is the handler; nothing clears it between tests.
std::vector<std::pair<int, std::string>> heard;

void remember(int priority, std::string_view message) { heard.emplace_back(priority, message); }

TEST(HostLog, AServiceCanTakeTheLibrarysLinesAndGiveThemBack) {
  setHostLogHandler(remember);
  logHostMessage("too many connections; closing a new one");
  logHostMessage("accepting connections again", LogPriority::INFO);
  setHostLogHandler(nullptr);
  logHostMessage("to standard error");
  // The default WARNING arrives as 4 and INFO as 6; the third line is missing because clearing the
  // handler sent it to standard error.
  EXPECT_EQ(heard, (std::vector<std::pair<int, std::string>>{
                       {4, "too many connections; closing a new one"},
                       {6, "accepting connections again"}}));
}

TEST(HostLog, StandardErrorIsTheJournalOnlyWhenItsDeviceAndInodeMatch) {
  struct stat info;
  ASSERT_EQ(::fstat(STDERR_FILENO, &info), 0);
  const std::string mine = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  // Same device, next inode: a value that differs only in the inode must not count as the journal.
  const std::string other = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
  ASSERT_EQ(::setenv("JOURNAL_STREAM", mine.c_str(), 1), 0);
  EXPECT_TRUE(standardErrorIsJournal());
  ASSERT_EQ(::setenv("JOURNAL_STREAM", other.c_str(), 1), 0);
  EXPECT_FALSE(standardErrorIsJournal());
  ASSERT_EQ(::unsetenv("JOURNAL_STREAM"), 0);
  EXPECT_FALSE(standardErrorIsJournal());

  // The journal form drops the program name and carries the priority as <3> for ERROR.
  EXPECT_EQ(formatLogLine(LogPriority::ERROR, "p[1]", "gone", true), "<3>gone\n");
  EXPECT_EQ(formatLogLine(LogPriority::WARNING, "p[1]", "gone", false), "p[1]: gone\n");
}

}  // namespace
}  // namespace platform
