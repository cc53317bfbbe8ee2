// UidLogRate: log lines about each uid, limited to a rate, so that no user
// can fill a log by what it does to a connection. The service manager's
// daemon and every host use it, each with its own rate.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

namespace platform {

// A bucket per uid that holds up to `linesPerMinute` lines and fills at that
// rate: a burst of that many, then that many a minute. A line that finds the
// bucket empty is held back and counted, and the count is told with the next
// line that goes out. With 1 a minute, a uid gets one line, then none until
// a minute has passed since it. Thread-safe: its own mutex guards it.
class UidLogRate {
 public:
  explicit UidLogRate(size_t linesPerMinute) : linesPerMinute_(linesPerMinute) {}

  // 0 holds every line back.
  void setLinesPerMinute(size_t lines);
  size_t linesPerMinute();

  // Whether a line about `uid` may go out at `now`. When it may, *heldBack
  // is how many were held back since the last one that went out.
  [[nodiscard]] bool take(uid_t uid, std::chrono::steady_clock::time_point now, size_t* heldBack);

 private:
  struct Bucket {
    double lines = 0;
    std::chrono::steady_clock::time_point filled;
    size_t heldBack = 0;
  };

  double linesAt(const Bucket& bucket, std::chrono::steady_clock::time_point now) const;

  std::mutex mutex_;
  size_t linesPerMinute_;
  std::map<uid_t, Bucket> buckets_;
};

}  // namespace platform
