#include "ipc/event_batches.h"

#include <errno.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/system_call.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace platform {
namespace {

constexpr uint64_t NEXT_MASK = 0xffff;
constexpr int COUNT_SHIFT = 16;
constexpr uint64_t COPYING = uint64_t{1} << 32;
constexpr int FILL_SHIFT = 33;

uint64_t nextOf(uint64_t state) { return state & NEXT_MASK; }
uint64_t countOf(uint64_t state) { return (state >> COUNT_SHIFT) & 0xffff; }
bool hasLeft(uint64_t state) { return nextOf(state) < countOf(state); }

}  // namespace

size_t EventBatches::Batch::left() const {
  const uint64_t state = state_.load(std::memory_order_acquire);
  return hasLeft(state) ? countOf(state) - nextOf(state) : 0;
}

int32_t EventBatches::start(size_t threads) {
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_.valid()) return statusFromErrno(errno);
  for (size_t i = 0; i < threads; ++i) batches_.push_back(std::make_unique<Batch>());
  return STATUS_OK;
}

int EventBatches::fill(Batch& batch, int epollFd) {
  // A thread that lends this batch's events may still be copying them: a
  // few dozen bytes, under a lock that nothing holds for longer.
  uint64_t state = batch.state_.load(std::memory_order_acquire);
  while ((state & COPYING) != 0) {
    std::this_thread::yield();
    state = batch.state_.load(std::memory_order_acquire);
  }
  int count = lentCount_.load(std::memory_order_seq_cst) != 0 ? takeLent(batch.events_) : 0;
  if (count == 0) {
    count = retryInterrupted(
        [&] { return ::epoll_wait(epollFd, batch.events_, MAX_EVENTS, /*timeout=*/-1); });
    if (count <= 0) return count;
  }
  const uint64_t fills = (state >> FILL_SHIFT) + 1;
  // Published before ticking_ is read, and a tick that stops the timer
  // clears ticking_ before it looks at the batches: one of the two sees the
  // other, so no batch with events left goes unwatched.
  batch.state_.store((fills << FILL_SHIFT) | (static_cast<uint64_t>(count) << COUNT_SHIFT),
                     std::memory_order_seq_cst);
  if (count > 1 && !ticking_.load(std::memory_order_seq_cst)) startTicking();
  return count;
}

bool EventBatches::take(Batch& batch, epoll_event* event) {
  // Only this thread moves the index forward, but a thread that lends the
  // rest moves it to the end: the add tells which of the two came first.
  const uint64_t state = batch.state_.fetch_add(1, std::memory_order_acq_rel);
  if (!hasLeft(state)) return false;
  *event = batch.events_[nextOf(state)];
  return true;
}

void EventBatches::lendRest(Batch& batch) {
  if (lendIfUnchanged(batch, batch.state_.load(std::memory_order_acquire))) tickNow();
}

bool EventBatches::lendIfUnchanged(Batch& batch, uint64_t seen) {
  if (!hasLeft(seen)) return false;
  const uint64_t claimed = (seen & ~NEXT_MASK) | countOf(seen) | COPYING;
  if (!batch.state_.compare_exchange_strong(seen, claimed, std::memory_order_acq_rel)) {
    return false;
  }
  {
    std::lock_guard lock(lentMutex_);
    lent_.insert(lent_.end(), batch.events_ + nextOf(seen), batch.events_ + countOf(seen));
    lentCount_.store(lent_.size(), std::memory_order_seq_cst);
  }
  batch.state_.fetch_and(~COPYING, std::memory_order_release);
  return true;
}

int EventBatches::takeLent(epoll_event* events) {
  std::lock_guard lock(lentMutex_);
  const size_t count = std::min<size_t>(lent_.size(), MAX_EVENTS);
  std::copy_n(lent_.begin(), count, events);
  lent_.erase(lent_.begin(), lent_.begin() + static_cast<ptrdiff_t>(count));
  lentCount_.store(lent_.size(), std::memory_order_seq_cst);
  return static_cast<int>(count);
}

void EventBatches::onTick(Batch& own) {
  uint64_t expirations;
  (void)!::read(timer_.get(), &expirations, sizeof(expirations));
  // One tick at a time: a thread that finds another looking leaves it to it.
  std::unique_lock tick(tickMutex_, std::try_to_lock);
  if (!tick.owns_lock()) return;
  for (const std::unique_ptr<Batch>& batch : batches_) {
    if (batch.get() == &own) continue;
    const uint64_t state = batch->state_.load(std::memory_order_seq_cst);
    // No event taken over a whole period: its thread is held up.
    if (state == batch->seen_) lendIfUnchanged(*batch, state);
    batch->seen_ = state;
  }
  // This thread serves what was lent next, after what it was given before.
  if (lentCount_.load(std::memory_order_seq_cst) != 0) {
    lendIfUnchanged(own, own.state_.load(std::memory_order_acquire));
  }
  if (anythingLeft()) return;
  std::lock_guard lock(timerMutex_);
  ticking_.store(false, std::memory_order_seq_cst);
  // A batch filled meanwhile may have seen the timer running; see fill().
  if (anythingLeft()) {
    ticking_.store(true, std::memory_order_seq_cst);
    return;
  }
  setTimer(0, 0);
}

bool EventBatches::anythingLeft() const {
  if (lentCount_.load(std::memory_order_seq_cst) != 0) return true;
  for (const std::unique_ptr<Batch>& batch : batches_) {
    if (hasLeft(batch->state_.load(std::memory_order_seq_cst))) return true;
  }
  return false;
}

void EventBatches::startTicking() {
  std::lock_guard lock(timerMutex_);
  if (ticking_.load(std::memory_order_relaxed)) return;
  setTimer(WATCH_PERIOD_US * 1000L, WATCH_PERIOD_US * 1000L);
  ticking_.store(true, std::memory_order_seq_cst);
}

void EventBatches::tickNow() {
  std::lock_guard lock(timerMutex_);
  setTimer(1, WATCH_PERIOD_US * 1000L);
  ticking_.store(true, std::memory_order_seq_cst);
}

void EventBatches::setTimer(long firstNs, long periodNs) {
  itimerspec when{};
  when.it_value.tv_nsec = firstNs;
  when.it_interval.tv_nsec = periodNs;
  // Only a bad descriptor or value fails, and neither can be.
  ::timerfd_settime(timer_.get(), 0, &when, nullptr);
}

}  // namespace platform
