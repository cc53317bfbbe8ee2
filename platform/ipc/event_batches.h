// EventBatches: the events that a host's threads take from its epoll set
// many at a time, the seats that let only as many of them serve at once as
// there are CPUs, and the watch that keeps a thread held up in a handler
// from holding up the rest.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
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
// many calls.
//
// Only a thread that holds a seat waits for events; there are as many seats
// as CPUs, and the other threads are parked until one is given up. More
// threads than CPUs taking events would only take turns on the CPUs, and a
// thread preempted with a batch in hand holds up every call in it: the tail
// of the latencies grows with the threads that compete. The other threads
// are there for handlers that block: a thread gives its seat up before it
// waits for another process (lendRestAndSeat()), and the watch takes the seat of a
// thread that has served nothing over a whole period.
//
// What is left of a batch is lent to other threads the same way: at once by
// a thread that is about to wait for another process, and by the watch from a
// thread that took no event over a whole period. Lent events go to whichever
// thread fills its batch next (fill() takes them before it waits for new
// ones); wakeFd() is written so that a thread waiting for events comes for
// them. So a blocked handler holds up the calls that came with it, and the
// threads that wait for a seat, about two periods at most.
//
// The watch is a thread of its own, since the threads that serve may all be
// held up. It ticks every WATCH_PERIOD_US while some thread serves with a
// seat or events left, and sleeps once IDLE_TICKS ticks in a row found none,
// so an idle host is never woken by it, nor one whose only busy threads
// gave their seats up in handlers that block for long.
//
// An event is only a turn to take (host_connection.h): one served late, or
// after its connection was served by another event, is harmless.
//
// Locking: a batch's state is one word, changed atomically. Its own thread
// takes events without a lock; another thread reads its events only after
// claiming them in that word, and the own thread waits for that copy to end
// before it fills the batch again. A batch's `waiting_` and `seated_` are
// atomics: a seat is given up by one compare-and-swap, by its thread or by
// the watch. `lentMutex_` guards lent_; `seatMutex_` freeSeats_;
// `tickMutex_` the ticks' bookkeeping (Batch::seen_); `watchMutex_` the
// watch's sleep. lentCount_ and ticking_ are read without a lock.
class EventBatches {
 public:
  static constexpr int MAX_EVENTS = 64;
  static constexpr int WATCH_PERIOD_US = 1000;
  static constexpr int IDLE_TICKS = 20;
  // Ticks without an event after which a thread that runs (a handler that
  // computes) gives its seat up as well as one that sleeps.
  static constexpr int HELD_TICKS = 4;

  class Batch {
   public:
    // Events not taken yet, by the batch's thread or lent.
    size_t left() const;
    // Whether its thread holds a seat.
    bool seated() const { return seated_.load(std::memory_order_acquire); }

   private:
    friend class EventBatches;
    // Bits 0-15: the index of the next event to take; 16-31: how many events
    // the batch holds; 32: a thread is copying the events it claimed to lend
    // them; 33-63: a count of fills, so that a tick tells a batch that took
    // no event from a new one.
    std::atomic<uint64_t> state_{0};
    // Set while its thread waits for events or for a seat: not held up.
    std::atomic<bool> waiting_{true};
    std::atomic<bool> seated_{false};
    // Its thread's id, for the watch to ask whether it is blocked.
    std::atomic<pid_t> tid_{0};
    epoll_event events_[MAX_EVENTS];
    // The state that the last tick saw, and how many ticks in a row saw it,
    // under tickMutex_.
    uint64_t seen_ = 0;
    int stalled_ = 0;
  };

  EventBatches() = default;
  EventBatches(const EventBatches&) = delete;
  EventBatches& operator=(const EventBatches&) = delete;

  // Makes `threads` batches and `seats` seats (at least one), before any
  // thread uses them.
  [[nodiscard]] int32_t start(size_t threads, size_t seats);
  // Starts the watch's thread, which runs for as long as the process does.
  [[nodiscard]] int32_t startWatch();
  // Written when events are lent, for the host to watch (EPOLLIN,
  // edge-triggered); the thread that gets its event calls onWake().
  int wakeFd() const { return wake_.get(); }
  Batch& batch(size_t thread) { return *batches_[thread]; }

  // By a batch's own thread, once it has taken all its events. Waits for a
  // seat, then fills the batch with events that were lent, or else with
  // those that a wait on `epollFd` brings: how many, or -1 with errno set
  // when the wait failed.
  int fill(Batch& batch, int epollFd);
  // By the batch's own thread: its next event, false when none is left.
  bool take(Batch& batch, epoll_event* event);
  // By the batch's own thread, before it waits for something that may take
  // long: lends what is left of the batch and gives its seat up.
  void lendRestAndSeat(Batch& batch);
  void onWake();
  // One tick of the watch (its thread calls it; tests call it by hand):
  // lends the rest and takes the seat of every thread that served and took
  // no event since the last tick. True while some thread serves with a seat
  // or events left, or lent events wait.
  bool tick();
  // Frees the seat of the batch's thread, by that thread before it waits
  // for long or by the watch when it found the thread held up: false, the
  // seat kept, when the thread has gone back to waiting since (it may be
  // waiting on the epoll set with the seat it saw), or held none.
  bool freeSeat(Batch& batch);

 private:
  void takeSeat(Batch& batch);
  // Lends the events left in `batch` if its state is still `seen`: false
  // when none were left or it changed.
  bool lendIfUnchanged(Batch& batch, uint64_t seen);
  // Moves up to MAX_EVENTS lent events into `events`: how many.
  int takeLent(epoll_event* events);
  void wakeForLent();
  // Whether the batch's thread serves with something the watch may hand
  // on: its seat, or events left.
  static bool watched(const Batch& batch);
  bool anyoneServes() const;
  void startTicking();
  void watch();

  UniqueFd wake_;
  std::vector<std::unique_ptr<Batch>> batches_;

  std::mutex lentMutex_;
  std::deque<epoll_event> lent_;
  std::atomic<size_t> lentCount_{0};

  std::mutex seatMutex_;
  std::condition_variable seatFreed_;
  size_t freeSeats_ = 0;

  std::mutex tickMutex_;
  std::mutex watchMutex_;
  std::condition_variable watchWoken_;
  std::atomic<bool> ticking_{false};
};

}  // namespace platform
