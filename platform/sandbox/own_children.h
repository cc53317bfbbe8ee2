// The sandbox's children as /proc lists them: the ones it forked, and the
// orphans that it adopted as a child subreaper, which it has no other way to
// learn of.
#pragma once

#include <sys/types.h>

#include <vector>

namespace platform {

// The pids whose parent is this process; empty when /proc cannot be read.
std::vector<pid_t> ownChildren();

}  // namespace platform
