// What each uid takes of the daemon (connections, names, reply bytes waiting
// to be read), checked against the policy's shares, and the recent refusals
// that the administrators' view shows. No I/O: the event loop and the
// registry's requests report to it and ask it.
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

struct UidUse {
  size_t connections = 0;
  size_t names = 0;
  size_t queuedBytes = 0;
};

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

  // Whether the totals leave room for one more connection of `uid`; root may
  // use the reserve.
  bool totalAdmitsConnection(uid_t uid) const;
  // Whether `uid` holds its whole share of connections (never root).
  bool atConnectionShare(uid_t uid) const;
  void connectionOpened(uid_t uid) { ++uses_[uid].connections, ++connections_; }
  void connectionClosed(uid_t uid);

  // STATUS_OK when `uid` may hold one more name, otherwise
  // STATUS_LIMIT_REACHED and *why says which share is used up.
  int32_t mayAddName(uid_t uid, std::string* why) const;
  void nameAdded(uid_t uid) { ++uses_[uid].names, ++names_; }
  void nameRemoved(uid_t uid);

  // Reply bytes that `uid` may still leave waiting (unbounded for root).
  size_t queueRoom(uid_t uid) const;
  void queued(uid_t uid, size_t bytes) { uses_[uid].queuedBytes += bytes; }
  void dequeued(uid_t uid, size_t bytes);

  void refused(uid_t uid, pid_t pid, std::string what);

  size_t connections() const { return connections_; }
  size_t names() const { return names_; }
  const std::map<uid_t, UidUse>& uses() const { return uses_; }
  const std::deque<Refusal>& refusals() const { return refusals_; }

 private:
  void forgetIfIdle(uid_t uid);

  Shares shares_;
  std::map<uid_t, UidUse> uses_;
  size_t connections_ = 0;
  size_t names_ = 0;
  std::deque<Refusal> refusals_;
};

}  // namespace platform
