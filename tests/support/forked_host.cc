#include "tests/support/forked_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "ipc/io.h"
#include "platform/status.h"
#include "tests/support/child_process.h"

namespace testkit {

bool startForkedHost(const std::function<void(platform::UniqueFd ready)>& host) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  platform::UniqueFd readyRead(ends[0]);
  platform::UniqueFd readyWrite(ends[1]);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the death signal was set.
    if (::getppid() != parent) ::_exit(1);
    readyRead.reset();
    host(std::move(readyWrite));
    ::_exit(1);
  }
  // Only the child holds the write end now, so a child that ends unready
  // gives end of file.
  readyWrite.reset();
  std::string said;
  return readSome(readyRead.get(), &said);
}

bool signalHostReady(platform::UniqueFd ready) {
  const char byte = '1';
  return platform::writeAll(ready.get(), &byte, 1) == platform::STATUS_OK;
}

}  // namespace testkit
