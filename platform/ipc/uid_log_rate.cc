#include "ipc/uid_log_rate.h"

#include <algorithm>

namespace platform {
namespace {

// Buckets kept at most. Past it, the full ones (which a new bucket equals)
// are forgotten; when none is full, lines about a new uid are held back
// uncounted, so that many uids cannot grow the map without bound.
constexpr size_t MAX_BUCKETS = 4096;

}  // namespace

void UidLogRate::setLinesPerMinute(size_t lines) {
  std::lock_guard lock(mutex_);
  linesPerMinute_ = lines;
}

size_t UidLogRate::linesPerMinute() {
  std::lock_guard lock(mutex_);
  return linesPerMinute_;
}

double UidLogRate::linesAt(const Bucket& bucket, std::chrono::steady_clock::time_point now) const {
  const double capacity = static_cast<double>(linesPerMinute_);
  const double minutes = std::chrono::duration<double>(now - bucket.filled).count() / 60;
  return std::min(capacity, bucket.lines + minutes * capacity);
}

bool UidLogRate::take(uid_t uid, std::chrono::steady_clock::time_point now, size_t* heldBack) {
  std::lock_guard lock(mutex_);
  *heldBack = 0;
  if (buckets_.size() >= MAX_BUCKETS && buckets_.count(uid) == 0) {
    std::erase_if(buckets_, [&](const auto& entry) {
      return entry.second.heldBack == 0 &&
             linesAt(entry.second, now) >= static_cast<double>(linesPerMinute_);
    });
    if (buckets_.size() >= MAX_BUCKETS) return false;
  }
  auto [found, fresh] = buckets_.try_emplace(uid);
  Bucket& bucket = found->second;
  bucket.lines = fresh ? static_cast<double>(linesPerMinute_) : linesAt(bucket, now);
  bucket.filled = now;
  if (bucket.lines < 1) {
    ++bucket.heldBack;
    return false;
  }
  bucket.lines -= 1;
  *heldBack = bucket.heldBack;
  bucket.heldBack = 0;
  return true;
}

}  // namespace platform
