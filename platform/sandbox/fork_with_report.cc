/*
 * Implements the fork-with-pipe handshake and the bounded read that collects the child's report.
 */
#include "sandbox/fork_with_report.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/system_call.h"

namespace platform {

pid_t forkWithReport(UniqueFd* report, std::string* error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    *error = "cannot create a pipe: " + errnoText(errno);
    return -1;
  }
  // Each process keeps only its own end; the other UniqueFd closes on return, so the parent holds
  // no write end.
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = "cannot fork: " + errnoText(errno);
    return -1;
  }
  *report = pid == 0 ? std::move(writeEnd) : std::move(readEnd);
  return pid;
}

std::string readReport(int report, size_t limit) {
  std::string text(limit, '\0');
  size_t done = 0;
  while (done < limit) {
    const ssize_t got =
        retryInterrupted([&] { return ::read(report, text.data() + done, limit - done); });
    // Stops at end of file or on a read error; a partial report is still returned.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  return text;
}

}  // namespace platform
