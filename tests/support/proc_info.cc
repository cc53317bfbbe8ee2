/*
 * Reads /proc to answer questions about processes. procPath maps pid 0 to /proc/self, and
 * numericEntries lists the all-digit names of a folder, which serves both for process ids and for
 * descriptor numbers. descendantsOf finds children by scanning every process's parent through
 * childrenOf, repeated for each process it finds.
 */
#include "tests/support/proc_info.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

#include "base/proc_stat.h"

namespace testkit {
namespace {

std::string procPath(pid_t pid, const char* file) {
  // For example, procPath(0, "fd") gives "/proc/self/fd" and procPath(42, "stat") gives
  // "/proc/42/stat".
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + file;
}

// The numeric entries of `folder`: process ids under /proc, descriptors
// under /proc/PID/fd.
std::vector<long> numericEntries(const std::string& folder) {
  std::vector<long> numbers;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // Only names that are digits throughout count; "." and "self" parse nothing, so end stays at
    // d_name.
    if (end != entry->d_name && *end == '\0') numbers.push_back(number);
  }
  ::closedir(dir);
  return numbers;
}

}  // namespace

pid_t parentOf(pid_t pid) {
  platform::ProcStat stat;
  // -1 when the stat file cannot be read, as for a process that is gone.
  return platform::readProcStat(procPath(pid, "stat").c_str(), &stat) ? stat.parent : -1;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (long pid : numericEntries("/proc")) {
    if (parentOf(static_cast<pid_t>(pid)) == parent) children.push_back(static_cast<pid_t>(pid));
  }
  return children;
}

std::set<pid_t> descendantsOf(pid_t root) {
  std::set<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    for (pid_t child : childrenOf(next)) {
      // insert reports whether the pid is new, so a pid listed twice is not walked twice.
      if (found.insert(child).second) pending.push_back(child);
    }
  }
  return found;
}

std::string commandOf(pid_t pid) {
  std::ifstream comm(procPath(pid, "comm"));
  std::string name;
  std::getline(comm, name);
  return name;
}

size_t openDescriptors(pid_t pid) {
  // Opening the folder takes a descriptor of its own, which the listing of
  // this process's own folder shows: it is not counted.
  const size_t listed = numericEntries(procPath(pid, "fd")).size();
  // For example, if /proc/self/fd lists 0, 1, 2 and 3, where 3 is the folder itself, this gives 3.
  return pid == 0 && listed > 0 ? listed - 1 : listed;
}

long residentKib(pid_t pid) {
  std::ifstream status(procPath(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // On a line such as "VmRSS:    1234 kB", atol skips the spaces and stops at " kB", giving
    // 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  // -1 when the file cannot be read or has no VmRSS line.
  return -1;
}

}  // namespace testkit
