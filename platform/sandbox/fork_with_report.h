// The sandbox's one way to start a child that must tell how its start went:
// fork() with a pipe from the child back to the parent. The service manager
// says on it that it accepts, the service host that its services are
// registered (or why not), COMMAND why its exec failed, and the helper that
// waits for the --wait-for names each name as it comes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/unique_fd.h"

namespace platform {

// Forks with a close-on-exec pipe between the two processes. In the child
// (0 returned) *report is the pipe's write end, for the child's report; in
// the parent (the child's pid returned) it is the read end, and the parent
// holds no write end, so it sees end of file once the child has exec'd,
// ended or closed its end. Returns -1 with a one-line reason in *error, and
// no child, when the pipe or the fork fails.
[[nodiscard]] pid_t forkWithReport(UniqueFd* report, std::string* error);

// Reads the child's report from the read end: at most `limit` bytes, up to
// end of file. Empty when the child said nothing before it closed its end
// (or the read failed).
std::string readReport(int report, size_t limit);

}  // namespace platform
