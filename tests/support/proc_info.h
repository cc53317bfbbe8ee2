// What /proc tells about processes, for tests that check what a process
// holds or what it left behind. Linux only; every function reads /proc afresh
// and answers "nothing" (empty, 0, -1) for a process that is gone.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace testkit {

// The parent of `pid`, -1 when it is gone.
pid_t parentOf(pid_t pid);

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent);

// The processes descended from `root`, children of children included, `root`
// itself not.
std::set<pid_t> descendantsOf(pid_t root);

// The process's command name (/proc/PID/comm, at most 15 bytes).
std::string commandOf(pid_t pid);

// How many descriptors `pid` holds open; this process's with 0.
size_t openDescriptors(pid_t pid = 0);

// The process's resident memory in KiB (VmRSS), -1 when unknown.
long residentKib(pid_t pid);

}  // namespace testkit
