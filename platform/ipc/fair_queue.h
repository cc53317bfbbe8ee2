// FairQueue: calls waiting for a handler thread, taken in turns by uid.
#pragma once

#include <sys/types.h>

#include <cassert>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <utility>

namespace platform {

// Each uid with waiting calls has a turn; pop() takes the oldest call of the
// uid whose turn it is and moves that uid to the back of the line. A uid
// with many waiting calls therefore delays another uid's call by at most one
// call per uid ahead of it. Not thread-safe: the host's lock guards it.
// Bounded by its users: a host queues at most one call per connection.
template <typename Call>
class FairQueue {
 public:
  void push(uid_t uid, Call call) {
    std::deque<Call>& calls = byUid_[uid];
    if (calls.empty()) turns_.push_back(uid);
    calls.push_back(std::move(call));
    ++size_;
  }

  [[nodiscard]] bool pop(Call* call) {
    if (turns_.empty()) return false;
    const uid_t uid = turns_.front();
    turns_.pop_front();
    auto found = byUid_.find(uid);
    assert(found != byUid_.end() && !found->second.empty());
    *call = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) {
      byUid_.erase(found);
    } else {
      turns_.push_back(uid);
    }
    --size_;
    return true;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

 private:
  std::unordered_map<uid_t, std::deque<Call>> byUid_;
  std::deque<uid_t> turns_;
  size_t size_ = 0;
};

}  // namespace platform
