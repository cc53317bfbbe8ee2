// What a server process spends on its clients' calls, read from outside it:
// the CPU time and context switches of all its threads, which cost it
// nothing to read, and its system calls, which do cost: see SyscallCount.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/unique_fd.h"

namespace hostbench {

struct Usage {
  uint64_t cpuNs = 0;     // on a CPU, from the scheduler's own clock
  uint64_t switches = 0;  // voluntary and forced context switches
};

// Summed over the threads `pid` has now: a thread that has ended is not
// counted, and none of the servers measured ends one.
Usage usageOf(pid_t pid);

// Counts the system calls that the threads of `pid` make from now on, by
// the kernel's tracepoint at the entry of every system call. While any such
// counter is open, every system call on the machine takes the traced path,
// which slows it: count in a round of its own, never in a timed one.
class SyscallCount {
 public:
  explicit SyscallCount(pid_t pid);
  // False when the kernel would not count (no tracepoints, no permission).
  bool counting() const { return !counters_.empty(); }
  uint64_t total() const;

 private:
  std::vector<platform::UniqueFd> counters_;
};

}  // namespace hostbench
