/*
 * Reads /proc and keeps each numeric entry whose stat file names this process as its parent.
 * Entries that end between the listing and the read, or whose stat cannot be parsed, are skipped.
 */
#include "sandbox/own_children.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "base/number.h"
#include "base/proc_stat.h"

namespace platform {

std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    uint64_t number = 0;
    // The INT32_MAX bound keeps the cast to pid_t in range, and non-numeric entries such as self
    // fail to parse.
    if (!parseUnsigned(entry->d_name, INT32_MAX, &number) || number == 0) continue;
    const auto pid = static_cast<pid_t>(number);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    ProcStat stat;
    if (readProcStat(path, &stat) && stat.parent == self) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

}  // namespace platform
