/*
 * Reads a process's CPU time and context switches per thread from /proc, and opens one perf
 * tracepoint counter per thread to count its system calls. Both list the threads under
 * /proc/PID/task at the moment of the call, so a thread started later is not seen. SyscallCount
 * keeps its counters open while it lives; total() sums what they hold at that moment.
 */
#include "server_usage.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace hostbench {
namespace {

// Gives full paths of the form /proc/PID/task/TID and skips names starting with a dot, such as "."
// and "..". The result is empty when the folder cannot be opened, for example because the process
// has gone.
std::vector<std::string> threadsOf(pid_t pid) {
  std::vector<std::string> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') threads.push_back(tasks + "/" + entry->d_name);
  }
  ::closedir(dir);
  return threads;
}

// The id of the tracepoint at the entry of every system call, or -1.
long long syscallEntryTracepoint() {
  // tracefs at its own mount is tried first, then under debugfs; the first id that parses wins.
  for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::ifstream id(std::string(root) + "/events/raw_syscalls/sys_enter/id");
    long long value = -1;
    if (id >> value) return value;
  }
  return -1;
}

}  // namespace

Usage usageOf(pid_t pid) {
  Usage usage;
  for (const std::string& thread : threadsOf(pid)) {
    std::ifstream schedstat(thread + "/schedstat");
    uint64_t ns = 0;
    // The first field of schedstat is the thread's time on a CPU in nanoseconds; a file that does
    // not parse adds nothing.
    if (schedstat >> ns) usage.cpuNs += ns;
    std::ifstream status(thread + "/status");
    for (std::string line; std::getline(status, line);) {
      // This matches both the voluntary_ctxt_switches and the nonvoluntary_ctxt_switches lines, so
      // the two are summed. strtoull parses the number after the colon and skips leading
      // whitespace.
      if (line.find("ctxt_switches:") != std::string::npos) {
        usage.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return usage;
}

SyscallCount::SyscallCount(pid_t pid) {
  const long long tracepoint = syscallEntryTracepoint();
  if (tracepoint < 0) return;
  for (const std::string& thread : threadsOf(pid)) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof(attr);
    attr.config = static_cast<uint64_t>(tracepoint);
    // The thread id is the last component of the task path.
    const pid_t tid = std::atoi(thread.c_str() + thread.rfind('/') + 1);
    // With the pid set to the thread id and cpu set to -1, the counter follows that one thread on
    // any CPU, with no group leader.
    const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
      counters_.clear();  // a count of some threads would mislead
      return;
    }
    counters_.emplace_back(static_cast<int>(fd));
  }
}

uint64_t SyscallCount::total() const {
  uint64_t sum = 0;
  for (const platform::UniqueFd& counter : counters_) {
    uint64_t value = 0;
    // A failed or short read adds nothing, so total() can come out low rather than report an
    // error.
    if (::read(counter.get(), &value, sizeof(value)) == sizeof(value)) sum += value;
  }
  return sum;
}

}  // namespace hostbench
