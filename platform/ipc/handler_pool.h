// HandlerPool: a host's handler slots, the calls that wait for one, and the
// threads that wait for a reply while their call chain may call back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc/fair_queue.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace platform {
namespace detail {

// The calling thread's wake-up counter, made on first use; -1 when it cannot
// be.
[[nodiscard]] int threadWakeFd();
// Wakes the thread whose counter `wakeFd` is.
void wakeThread(int wakeFd);
// Waits until `fd` can be read or the counter `wakeFd` is woken (which
// clears it), at most until `deadline`: STATUS_OK with *readable telling
// whether `fd` can be read, STATUS_TIMED_OUT, or the status of a failed wait.
[[nodiscard]] int32_t awaitReadableOrWake(int fd, int wakeFd, Deadline deadline, bool* readable);

}  // namespace detail

// How many calls run at once, and where a call goes when it cannot run at
// once. The thread that submits a call it read runs it itself when a slot is
// free, so that a call is never handed from thread to thread; otherwise the
// call waits in a queue served in turns by the callers' uids (FairQueue), and
// a thread that gives its slot back runs what waits. A call of a chain whose
// thread here waits for a reply (ChainWait) goes to that thread instead,
// whatever the slots, since the chain's other calls wait for it.
//
// The pool knows nothing of connections: a Call is its Runner's, moved from
// the thread that read it to the one that runs it. It keeps nothing per
// thread but a thread's chain waits, and it does not care how many calls a
// thread read at once: any thread may submit and any thread may run.
//
// Locking: `mutex_` guards queue_, waiters_ and every waiter's inbox, and is
// never held while a call runs. Read without it, so that a call finds a free
// slot, an empty queue and no chain waiting without taking the lock:
// running_, the slots taken, claimed and given back by compare-and-swap;
// queued_ and chainWaiters_, the sizes of queue_ and waiters_, changed under
// the lock; slots_, set before calls come (and lowered if threads fail to
// start).
template <typename Call>
class HandlerPool {
 public:
  class Runner {
   public:
    // Runs `call` on this thread: true when its answer is out and the turn
    // of its connection is still this thread's, false when it closed.
    [[nodiscard]] virtual bool runCall(Call& call) = 0;
    // After runCall() returned true: gives the turn back, so that another
    // thread reads the connection while this one runs other calls.
    virtual void handBack(Call& call) = 0;

   protected:
    ~Runner() = default;
  };

  class ChainWait;

  // `runner` must outlive the pool.
  explicit HandlerPool(Runner& runner) : runner_(runner) {}
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void setSlots(size_t slots) { slots_.store(slots, std::memory_order_relaxed); }

  // Takes `call`, read by this thread from a connection of `uid`, of chain
  // `chain` (0 for none). True when it ran here and its connection's turn is
  // still this thread's. False when the turn went with the call (to a chain's
  // waiting thread, or to the queue, whose calls hold their connections'
  // turns), when the connection closed, or when the call ran here and the
  // turn was handed back because this thread went on to run queued calls.
  [[nodiscard]] bool submit(uid_t uid, uint64_t chain, Call call);

 private:
  // A thread that waits for the reply to a call it made while running a call
  // of chain `chain`; see ChainWait.
  struct Waiter {
    uint64_t chain = 0;
    int wakeFd = -1;
    // Under mutex_. A vector, which costs nothing while empty, as it is on
    // almost every call: a deque would allocate for each.
    std::vector<Call> inbox;
  };

  [[nodiscard]] bool claimSlot();
  // Holding a slot: runs queued calls until none is left, then frees it.
  void runQueued();
  // The oldest queued call of the uid whose turn it is, if any.
  [[nodiscard]] bool popQueued(Call* call);
  void runAndHandBack(Call& call) {
    if (runner_.runCall(call)) runner_.handBack(call);
  }

  Runner& runner_;
  std::atomic<size_t> slots_{1};
  std::atomic<size_t> running_{0};
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> chainWaiters_{0};

  std::mutex mutex_;
  FairQueue<Call> queue_;
  // The innermost waiter of each chain that has one.
  std::unordered_map<uint64_t, Waiter*> waiters_;
};

// Made by a thread before it sends a call to another process and kept until
// the reply has come, when the thread is running a call of chain `chain`. A
// call of the same chain that comes back to this pool meanwhile (the other
// process calling back, directly or through others), or that comes late,
// after the reply or the deadline but before the wait ends, is run on this
// thread instead of waiting for a slot that may never come: with every slot
// busy, a pool of one among them, the two processes would wait for each
// other for ever. Waits nest: a call run here may wait in turn.
template <typename Call>
class HandlerPool<Call>::ChainWait {
 public:
  // Registered before the call goes out, so that no call back can come
  // first. Without a wake-up counter for the thread, it does nothing.
  ChainWait(HandlerPool& pool, uint64_t chain);
  ~ChainWait();
  ChainWait(const ChainWait&) = delete;
  ChainWait& operator=(const ChainWait&) = delete;

  // Waits until `fd` can be read (the reply, or the peer's end), running the
  // chain's calls that arrive meanwhile: STATUS_TIMED_OUT past `deadline`.
  [[nodiscard]] int32_t untilReadable(int fd, Deadline deadline);

 private:
  [[nodiscard]] bool takeCall(Call* call);

  HandlerPool* pool_ = nullptr;
  Waiter self_;
  Waiter* outer_ = nullptr;
};

template <typename Call>
bool HandlerPool<Call>::submit(uid_t uid, uint64_t chain, Call call) {
  // Only a call of a chain whose thread may wait here can be a waiter's; the
  // waiter was counted before its own call went out, so before this one
  // could come back.
  if (chain != 0 && chainWaiters_.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard lock(mutex_);
    auto waiter = waiters_.find(chain);
    if (waiter != waiters_.end()) {
      // That thread runs it, and the connection's turn goes with it.
      waiter->second->inbox.push_back(std::move(call));
      detail::wakeThread(waiter->second->wakeFd);
      return false;
    }
  }
  if (claimSlot()) {
    // The caller read the call, so running it here hands nothing off.
    const bool answered = runner_.runCall(call);
    if (queued_.load(std::memory_order_seq_cst) == 0) {
      // As in runQueued(): the slot goes back before the queue is looked at.
      running_.fetch_sub(1, std::memory_order_seq_cst);
      if (queued_.load(std::memory_order_seq_cst) == 0 || !claimSlot()) return answered;
    }
    // Calls wait for a slot: this thread runs them, and its connection goes
    // back to the loop.
    if (answered) runner_.handBack(call);
  } else {
    // Every slot is taken: the call waits its uid's turn, holding its
    // connection's, so that a connection has at most one call queued.
    {
      std::lock_guard lock(mutex_);
      queue_.push(uid, std::move(call));
      queued_.fetch_add(1, std::memory_order_seq_cst);
    }
    // A slot freed since the claim failed, by a thread that found nothing
    // queued yet, would wait for the next call to come: take it now.
    if (!claimSlot()) return false;
  }
  runQueued();
  return false;
}

template <typename Call>
bool HandlerPool<Call>::claimSlot() {
  const size_t slots = slots_.load(std::memory_order_relaxed);
  size_t running = running_.load(std::memory_order_seq_cst);
  while (running < slots) {
    if (running_.compare_exchange_weak(running, running + 1, std::memory_order_seq_cst)) {
      return true;
    }
  }
  return false;
}

template <typename Call>
void HandlerPool<Call>::runQueued() {
  for (;;) {
    if (queued_.load(std::memory_order_seq_cst) != 0) {
      Call call;
      while (popQueued(&call)) runAndHandBack(call);
    }
    // The slot is given back before the queue is looked at again, and a
    // queuing thread counts its call before it looks for a slot: one of the
    // two sees the other, so no call is left queued with a slot free.
    running_.fetch_sub(1, std::memory_order_seq_cst);
    if (queued_.load(std::memory_order_seq_cst) == 0 || !claimSlot()) return;
  }
}

template <typename Call>
bool HandlerPool<Call>::popQueued(Call* call) {
  if (queued_.load(std::memory_order_seq_cst) == 0) return false;
  std::lock_guard lock(mutex_);
  if (!queue_.pop(call)) return false;
  queued_.fetch_sub(1, std::memory_order_seq_cst);
  return true;
}

template <typename Call>
HandlerPool<Call>::ChainWait::ChainWait(HandlerPool& pool, uint64_t chain) {
  const int wakeFd = detail::threadWakeFd();
  if (wakeFd < 0) return;
  self_.chain = chain;
  self_.wakeFd = wakeFd;
  std::lock_guard lock(pool.mutex_);
  Waiter*& slot = pool.waiters_[chain];
  outer_ = slot;
  slot = &self_;
  pool.chainWaiters_.store(pool.waiters_.size(), std::memory_order_seq_cst);
  pool_ = &pool;
}

template <typename Call>
HandlerPool<Call>::ChainWait::~ChainWait() {
  if (pool_ == nullptr) return;
  std::unique_lock lock(pool_->mutex_);
  if (outer_ != nullptr) {
    pool_->waiters_[self_.chain] = outer_;
    // Calls that came for us after our reply go to the thread's outer wait.
    for (Call& call : self_.inbox) outer_->inbox.push_back(std::move(call));
    if (!self_.inbox.empty()) detail::wakeThread(outer_->wakeFd);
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
    pool_->runAndHandBack(call);
    lock.lock();
  }
  pool_->waiters_.erase(self_.chain);
  pool_->chainWaiters_.store(pool_->waiters_.size(), std::memory_order_seq_cst);
}

template <typename Call>
bool HandlerPool<Call>::ChainWait::takeCall(Call* call) {
  std::lock_guard lock(pool_->mutex_);
  if (self_.inbox.empty()) return false;
  *call = std::move(self_.inbox.front());
  self_.inbox.erase(self_.inbox.begin());
  return true;
}

template <typename Call>
int32_t HandlerPool<Call>::ChainWait::untilReadable(int fd, Deadline deadline) {
  if (pool_ == nullptr) return STATUS_OK;
  for (;;) {
    // The runner sets the nested call's caller and chain, and puts this
    // call's back when it returns.
    Call call;
    while (takeCall(&call)) pool_->runAndHandBack(call);
    bool readable = false;
    const int32_t status = detail::awaitReadableOrWake(fd, self_.wakeFd, deadline, &readable);
    if (status != STATUS_OK || readable) return status;
  }
}

}  // namespace platform
