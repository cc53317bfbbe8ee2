// A hosting thread that waits for a reply while serving the calls of its own
// chain that come back; see ObjectHost::ChainWait.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/system_call.h"
#include "ipc/call_context.h"
#include "ipc/object_host.h"
#include "platform/status.h"

namespace platform {
namespace {

// The calling thread's wake-up counter, made on first use; -1 when it
// cannot be.
int threadWakeFd() {
  thread_local UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wake.get();
}

}  // namespace

void ObjectHost::ChainWait::enter() {
  const uint64_t chain = currentCallChain();
  ObjectHost* host = ObjectHost::ifStarted();
  const int wakeFd = threadWakeFd();
  if (host == nullptr || wakeFd < 0) return;
  self_.chain = chain;
  self_.wakeFd = wakeFd;
  // Registered before the call goes out, so that no call back can come first.
  std::lock_guard lock(host->mutex_);
  Waiter*& slot = host->waiters_[chain];
  outer_ = slot;
  slot = &self_;
  host->chainWaiters_.store(host->waiters_.size(), std::memory_order_seq_cst);
  host_ = host;
}

void ObjectHost::ChainWait::leave() {
  std::unique_lock lock(host_->mutex_);
  if (outer_ != nullptr) {
    host_->waiters_[self_.chain] = outer_;
    // Calls that came for us after our reply go to the thread's outer wait.
    for (Call& call : self_.inbox) outer_->inbox.push_back(std::move(call));
    if (!self_.inbox.empty()) {
      const uint64_t one = 1;
      (void)!::write(outer_->wakeFd, &one, sizeof(one));
    }
    return;
  }
  // Calls of the chain that came after the reply (or the deadline) are run
  // here before the chain stops waiting. Queued instead, they would wait for
  // this thread's own call to end, and that call may go on to wait for them
  // in the other process.
  while (!self_.inbox.empty()) {
    Call call = std::move(self_.inbox.front());
    self_.inbox.erase(self_.inbox.begin());
    lock.unlock();
    host_->runAndHandBack(call);
    lock.lock();
  }
  host_->waiters_.erase(self_.chain);
  host_->chainWaiters_.store(host_->waiters_.size(), std::memory_order_seq_cst);
}

int32_t ObjectHost::ChainWait::serveUntilReadable(int fd, Deadline deadline) {
  for (;;) {
    for (;;) {
      Call call;
      {
        std::lock_guard lock(host_->mutex_);
        if (self_.inbox.empty()) break;
        call = std::move(self_.inbox.front());
        self_.inbox.erase(self_.inbox.begin());
      }
      // runCall sets the nested call's caller and chain, and puts this
      // call's back when it returns.
      host_->runAndHandBack(call);
    }
    pollfd ready[2] = {{fd, POLLIN, 0}, {self_.wakeFd, POLLIN, 0}};
    const int count = retryInterrupted([&] { return ::poll(ready, 2, deadline.remainingMs()); });
    if (count < 0) return statusFromErrno(errno);
    if (count == 0) {
      if (deadline.passed()) return STATUS_TIMED_OUT;
      continue;
    }
    if (ready[1].revents != 0) {
      uint64_t wakes;
      (void)!::read(self_.wakeFd, &wakes, sizeof(wakes));
    }
    if (ready[0].revents != 0) return STATUS_OK;
  }
}

}  // namespace platform
