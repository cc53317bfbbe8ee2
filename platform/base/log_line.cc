/*
 * Tells whether standard error is the journal's stream and formats one log line for either place.
 * The caller passes the first result as formatLogLine's journal flag.
 */
#include "base/log_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  // Exactly two numbers must be read. The trailing %c catches any extra character, so "5:7x" gives
  // 3 and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat info;
  return ::fstat(STDERR_FILENO, &info) == 0 &&
         static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string formatLogLine(LogPriority priority, std::string_view program, std::string_view message,
                          bool journal) {
  std::string line;
  line.reserve(program.size() + message.size() + 4);
  if (journal) {
    // The journal's priority prefix replaces the program name, for example "<3>" for ERROR.
    line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  } else {
    line.append(program);
    line.append(": ");
  }
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace platform
