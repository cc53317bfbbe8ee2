// What the kernel's one-line stat file of a process or thread tells: the
// few fields the platform reads, parsed where a name cannot mislead them.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace platform {

struct ProcStat {
  char state = 0;  // 'R' runs or waits for a CPU, 'S' and 'D' sleep, ...
  pid_t parent = 0;
};

// Parses the text of a stat file, "pid (name) state parent ...". The name
// may hold anything, spaces and parentheses too, but ends at the last ')'.
[[nodiscard]] bool parseProcStat(std::string_view text, ProcStat* stat);

// Reads and parses the stat file at `path` (as "/proc/PID/stat" or
// "/proc/self/task/TID/stat"): false when it cannot be read or parsed.
[[nodiscard]] bool readProcStat(const char* path, ProcStat* stat);

}  // namespace platform
