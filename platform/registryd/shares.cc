/*
 * Counts the names each uid holds and the total, checks a new name against the policy's shares,
 * and keeps a bounded queue of recent refusals.
 */
#include "registryd/shares.h"

#include <cassert>

#include "platform/status.h"

namespace platform {
namespace {

constexpr size_t REFUSAL_MAX_BYTES = 160;

}  // namespace

int32_t ShareBook::mayAddName(uid_t uid, std::string* why) const {
  // Only root may use the reserve. For example, with 100 names and 10 reserved, other uids are
  // refused once the registry holds 90 names.
  const size_t cap = uid == 0 ? shares_.names : shares_.names - shares_.reservedForRoot;
  if (names_ >= cap) {
    *why = "the registry holds " + std::to_string(names_) + " names" +
           (uid == 0 ? "" : ", all it keeps for users other than root");
    return STATUS_LIMIT_REACHED;
  }
  auto found = namesByUid_.find(uid);
  // Root has no per-user share, and a uid with no entry holds no names.
  if (uid != 0 && found != namesByUid_.end() && found->second >= shares_.namesPerUser) {
    *why = "uid " + std::to_string(uid) + " holds its share of " +
           std::to_string(shares_.namesPerUser) + " names";
    return STATUS_LIMIT_REACHED;
  }
  return STATUS_OK;
}

void ShareBook::nameRemoved(uid_t uid) {
  auto found = namesByUid_.find(uid);
  // Each call must follow a nameAdded for the same uid.
  assert(found != namesByUid_.end() && found->second > 0 && names_ > 0);
  --names_;
  // The entry is erased at zero, so namesByUid lists only the uids that hold names.
  if (--found->second == 0) namesByUid_.erase(found);
}

void ShareBook::refused(uid_t uid, pid_t pid, std::string what) {
  // The text is cut to REFUSAL_MAX_BYTES at a character boundary, so no multibyte character is
  // split.
  what.resize(cutBetweenCharacters(what, REFUSAL_MAX_BYTES).size());
  // Once RECENT_REFUSALS_KEPT refusals are held, the oldest is dropped to make room.
  if (refusals_.size() == RECENT_REFUSALS_KEPT) refusals_.pop_front();
  refusals_.push_back(Refusal{std::chrono::steady_clock::now(), uid, pid, std::move(what)});
}

}  // namespace platform
