// What a chain's waiting thread needs beyond the pool's bookkeeping: a
// counter by which a call that arrives for it wakes it, and its wait.
#include "ipc/handler_pool.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/system_call.h"
#include "base/unique_fd.h"

namespace platform {
namespace detail {

int threadWakeFd() {
  thread_local UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wake.get();
}

void wakeThread(int wakeFd) {
  const uint64_t one = 1;
  if (::write(wakeFd, &one, sizeof(one)) < 0) {
    // Only a counter at its maximum fails, and it has woken already.
  }
}

int32_t awaitReadableOrWake(int fd, int wakeFd, Deadline deadline, bool* readable) {
  *readable = false;
  pollfd ready[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const int count = retryInterrupted(
      [&] { return ::poll(ready, 2, deadline.isNever() ? -1 : deadline.remainingMs()); });
  if (count < 0) return statusFromErrno(errno);
  if (count == 0) return deadline.passed() ? STATUS_TIMED_OUT : STATUS_OK;
  if (ready[1].revents != 0) {
    uint64_t wakes;
    (void)!::read(wakeFd, &wakes, sizeof(wakes));
  }
  *readable = ready[0].revents != 0;
  return STATUS_OK;
}

}  // namespace detail
}  // namespace platform
