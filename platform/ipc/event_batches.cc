#include "ipc/event_batches.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/proc_stat.h"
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

// Whether the thread `tid` of this process sleeps (on a lock, a socket, a
// file) rather than runs or waits for a CPU. One it cannot tell of counts
// as asleep.
bool asleep(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
  ProcStat stat;
  return !readProcStat(path, &stat) || stat.state != 'R';
}

}  // namespace

size_t EventBatches::Batch::left() const {
  const uint64_t state = state_.load(std::memory_order_acquire);
  return hasLeft(state) ? countOf(state) - nextOf(state) : 0;
}

int32_t EventBatches::start(size_t threads, size_t seats) {
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return statusFromErrno(errno);
  for (size_t i = 0; i < threads; ++i) batches_.push_back(std::make_unique<Batch>());
  freeSeats_ = std::max<size_t>(1, seats);
  return STATUS_OK;
}

int32_t EventBatches::startWatch() {
  // std::thread reports a thread it cannot start by throwing, which must not
  // leave the platform.
  try {
    std::thread([this] { watch(); }).detach();
  } catch (const std::system_error&) {
    return STATUS_UNKNOWN_ERROR;
  }
  return STATUS_OK;
}

int EventBatches::fill(Batch& batch, int epollFd) {
  if (batch.tid_.load(std::memory_order_relaxed) == 0) {
    batch.tid_.store(::gettid(), std::memory_order_relaxed);
  }
  batch.waiting_.store(true, std::memory_order_seq_cst);
  takeSeat(batch);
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
  batch.state_.store((fills << FILL_SHIFT) | (static_cast<uint64_t>(count) << COUNT_SHIFT),
                     std::memory_order_seq_cst);
  // Published before ticking_ is read, and a watch that goes to sleep
  // clears ticking_ before it looks at the batches: one of the two sees the
  // other, so no thread serves unwatched.
  batch.waiting_.store(false, std::memory_order_seq_cst);
  if (!ticking_.load(std::memory_order_seq_cst)) startTicking();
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

void EventBatches::lendRestAndSeat(Batch& batch) {
  if (lendIfUnchanged(batch, batch.state_.load(std::memory_order_acquire))) wakeForLent();
  freeSeat(batch);
}

void EventBatches::onWake() {
  uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof(count));
}

void EventBatches::takeSeat(Batch& batch) {
  // After waiting_ is set: see freeSeat().
  if (batch.seated_.load(std::memory_order_seq_cst)) return;
  std::unique_lock lock(seatMutex_);
  // The watch may have handed back the seat it took meanwhile.
  if (batch.seated_.load(std::memory_order_relaxed)) return;
  seatFreed_.wait(lock, [&] { return freeSeats_ != 0; });
  --freeSeats_;
  batch.seated_.store(true, std::memory_order_release);
}

bool EventBatches::freeSeat(Batch& batch) {
  {
    std::lock_guard lock(seatMutex_);
    bool seated = true;
    if (!batch.seated_.compare_exchange_strong(seated, false, std::memory_order_seq_cst)) {
      return false;
    }
    // The thread sets waiting_ before it looks at its seat, and the seat was
    // taken before waiting_ is read here: either the thread sees its seat
    // gone and waits for one, or the watch sees it waiting and hands the
    // seat back, under the lock that a thread without a seat waits on.
    if (batch.waiting_.load(std::memory_order_seq_cst)) {
      batch.seated_.store(true, std::memory_order_release);
      return false;
    }
    ++freeSeats_;
  }
  seatFreed_.notify_one();
  return true;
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

void EventBatches::wakeForLent() {
  const uint64_t one = 1;
  // Fails only when the counter is full, and then it is readable anyway.
  (void)!::write(wake_.get(), &one, sizeof(one));
}

bool EventBatches::tick() {
  std::lock_guard lock(tickMutex_);
  bool serving = false;
  bool lent = false;
  for (const std::unique_ptr<Batch>& batch : batches_) {
    const uint64_t state = batch->state_.load(std::memory_order_seq_cst);
    if (!batch->waiting_.load(std::memory_order_seq_cst)) {
      // No event taken over a whole period: its thread is held up. Its
      // seat goes to another at once when it sleeps; one that merely waits
      // for a CPU would only wait longer with one more thread wanting them,
      // so one that runs keeps it for a few periods.
      if (state == batch->seen_) {
        lent = lendIfUnchanged(*batch, state) || lent;
        if (batch->seated() && (++batch->stalled_ >= HELD_TICKS ||
                                asleep(batch->tid_.load(std::memory_order_relaxed)))) {
          freeSeat(*batch);
        }
      } else {
        batch->stalled_ = 0;
      }
      serving = serving || watched(*batch);
    }
    // As it is now: lending changes it, and is no event taken.
    batch->seen_ = batch->state_.load(std::memory_order_seq_cst);
  }
  // Lent events that still wait call again each tick, for the threads that a
  // wait brought back since.
  if (!lent && lentCount_.load(std::memory_order_seq_cst) == 0) return serving;
  wakeForLent();
  return true;
}

bool EventBatches::watched(const Batch& batch) {
  // A thread held up without a seat or events to lend (a handler that
  // blocks for long) has nothing left for the watch to hand on.
  return !batch.waiting_.load(std::memory_order_seq_cst) && (batch.seated() || batch.left() != 0);
}

bool EventBatches::anyoneServes() const {
  if (lentCount_.load(std::memory_order_seq_cst) != 0) return true;
  for (const std::unique_ptr<Batch>& batch : batches_) {
    if (watched(*batch)) return true;
  }
  return false;
}

void EventBatches::startTicking() {
  {
    std::lock_guard lock(watchMutex_);
    if (ticking_.load(std::memory_order_relaxed)) return;
    ticking_.store(true, std::memory_order_seq_cst);
  }
  watchWoken_.notify_one();
}

void EventBatches::watch() {
  std::unique_lock lock(watchMutex_);
  for (;;) {
    watchWoken_.wait(lock, [&] { return ticking_.load(std::memory_order_relaxed); });
    lock.unlock();
    for (int idle = 0; idle < IDLE_TICKS;) {
      std::this_thread::sleep_for(std::chrono::microseconds(WATCH_PERIOD_US));
      idle = tick() ? 0 : idle + 1;
    }
    lock.lock();
    ticking_.store(false, std::memory_order_seq_cst);
    // A thread that started serving meanwhile may have seen the watch
    // ticking; see fill().
    if (anyoneServes()) ticking_.store(true, std::memory_order_seq_cst);
  }
}

}  // namespace platform
