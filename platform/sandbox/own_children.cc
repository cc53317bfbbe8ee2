#include "sandbox/own_children.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/number.h"
#include "base/system_call.h"
#include "base/unique_fd.h"

namespace platform {

std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    uint64_t number = 0;
    if (!parseUnsigned(entry->d_name, INT32_MAX, &number) || number == 0) continue;
    const auto pid = static_cast<pid_t>(number);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const UniqueFd stat(retryInterrupted([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    if (!stat.valid()) continue;
    char text[512];
    const ssize_t size =
        retryInterrupted([&] { return ::read(stat.get(), text, sizeof text - 1); });
    if (size <= 0) continue;
    text[size] = '\0';
    // "pid (comm) state ppid ...": comm may hold anything but ends at the
    // last ')'.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2 &&
        std::to_string(parent) == self) {
      children.push_back(pid);
    }
  }
  ::closedir(proc);
  return children;
}

}  // namespace platform
