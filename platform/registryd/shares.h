// What each uid holds of the registry's names, checked against the policy's
// shares, and the recent refusals that the administrators' view shows. The
// connections and the reply bytes that wait are the admission's
// (ipc/admission.h). No I/O: the registry's requests report to it and ask
// it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "registryd/policy.h"

namespace platform {

// Refusals kept for the administrators' view, newest last.
inline constexpr size_t RECENT_REFUSALS_KEPT = 32;

struct Refusal {
  std::chrono::steady_clock::time_point when;
  uid_t uid = 0;
  pid_t pid = 0;
  // What was refused and why, for a person: bounded in length.
  std::string what;
};

class ShareBook {
 public:
  void setShares(const Shares& shares) { shares_ = shares; }
  const Shares& shares() const { return shares_; }

  // STATUS_OK when `uid` may hold one more name, otherwise
  // STATUS_LIMIT_REACHED and *why says which share is used up.
  [[nodiscard]] int32_t mayAddName(uid_t uid, std::string* why) const;
  void nameAdded(uid_t uid) { ++namesByUid_[uid], ++names_; }
  void nameRemoved(uid_t uid);

  void refused(uid_t uid, pid_t pid, std::string what);

  size_t names() const { return names_; }
  // The uids that hold names, and how many each.
  const std::map<uid_t, size_t>& namesByUid() const { return namesByUid_; }
  const std::deque<Refusal>& refusals() const { return refusals_; }

 private:
  Shares shares_;
  std::map<uid_t, size_t> namesByUid_;
  size_t names_ = 0;
  std::deque<Refusal> refusals_;
};

}  // namespace platform
