// EventBatches: the events that a host's threads take from its epoll set
// many at a time, and the watch that keeps a thread held up in a handler
// from holding up the rest of its batch.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"

namespace platform {

// A hosting thread takes up to MAX_EVENTS events in one wait and serves them
// one after the other, running each call itself: under load, one wait serves
// many calls. A handler may block, or call another process, and the events
// after its own must not wait for it. So what is left of a batch can be lent
// to other threads: at once by a thread that is about to wait for another
// process (lendRest()), and by the watch. While some batch has events left, a
// timer ticks every WATCH_PERIOD_US; the thread that takes its event lends
// what is left of every batch that took no event over a whole period, so that
// an event waits for a held-up thread about two periods at most. Lent events
// go to whichever thread fills its batch next (fill() takes them before it
// waits for new ones), the ticked thread first. The timer stops at a tick
// that finds nothing left anywhere, so an idle host is never woken by it.
//
// An event is only a turn to take (host_connection.h): one served late, or
// after its connection was served by another event, is harmless.
//
// Locking: a batch's state is one word, changed atomically. Its own thread
// takes events without a lock; another thread reads its events only after
// claiming them in that word, and the own thread waits for that copy to end
// before it fills the batch again. `lentMutex_` guards lent_; `tickMutex_`
// the ticks' bookkeeping (Batch::seen_); `timerMutex_` the timer's setting.
// lentCount_ and ticking_ are read without a lock.
class EventBatches {
 public:
  static constexpr int MAX_EVENTS = 64;
  static constexpr int WATCH_PERIOD_US = 1000;

  class Batch {
   public:
    // Events not taken yet, by the batch's thread or lent.
    size_t left() const;

   private:
    friend class EventBatches;
    // Bits 0-15: the index of the next event to take; 16-31: how many events
    // the batch holds; 32: a thread is copying the events it claimed to lend
    // them; 33-63: a count of fills, so that a tick tells a batch that took
    // no event from a new one.
    std::atomic<uint64_t> state_{0};
    epoll_event events_[MAX_EVENTS];
    // The state that the last tick saw, under tickMutex_.
    uint64_t seen_ = 0;
  };

  EventBatches() = default;
  EventBatches(const EventBatches&) = delete;
  EventBatches& operator=(const EventBatches&) = delete;

  // Makes the watch's timer and `threads` batches, before any thread uses
  // them.
  int32_t start(size_t threads);
  // The watch's timer, for the host to watch (EPOLLIN, edge-triggered); the
  // thread that gets its event calls onTick().
  int timerFd() const { return timer_.get(); }
  Batch& batch(size_t thread) { return *batches_[thread]; }

  // By a batch's own thread, once it has taken all its events. Fills it with
  // events that were lent, or else with those that a wait on `epollFd`
  // brings: how many, or -1 with errno set when the wait failed.
  int fill(Batch& batch, int epollFd);
  // By the batch's own thread: its next event, false when none is left.
  bool take(Batch& batch, epoll_event* event);
  // By the batch's own thread, before it waits for something that may take
  // long: lends what is left of the batch, and wakes a thread to take it.
  void lendRest(Batch& batch);
  // On the timer's event, by the thread of `own`; see above.
  void onTick(Batch& own);

 private:
  // Lends the events left in `batch` if its state is still `seen`: false
  // when none were left or it changed.
  bool lendIfUnchanged(Batch& batch, uint64_t seen);
  // Moves up to MAX_EVENTS lent events into `events`: how many.
  int takeLent(epoll_event* events);
  bool anythingLeft() const;
  void startTicking();
  // Fires the timer at once, and every period after.
  void tickNow();
  void setTimer(long firstNs, long periodNs);

  UniqueFd timer_;
  std::vector<std::unique_ptr<Batch>> batches_;

  std::mutex lentMutex_;
  std::deque<epoll_event> lent_;
  std::atomic<size_t> lentCount_{0};

  std::mutex tickMutex_;
  std::mutex timerMutex_;
  std::atomic<bool> ticking_{false};
};

}  // namespace platform
