/*
 * Sets the soft descriptor limit to the hard one and blocks SIGPIPE on the calling thread, each
 * through direct POSIX calls.
 */
#include "base/process_setup.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

namespace platform {

int raiseDescriptorSoftLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) < 0) return errno;
  // Equal limits need no setrlimit() call.
  if (limit.rlim_cur == limit.rlim_max) return 0;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

void blockPipeSignalOnThisThread() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

}  // namespace platform
