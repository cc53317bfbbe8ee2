#include "registryd/shares.h"

#include <cassert>

#include "platform/status.h"

namespace platform {
namespace {

constexpr size_t REFUSAL_MAX_BYTES = 160;

}  // namespace

bool ShareBook::totalAdmitsConnection(uid_t uid) const {
  const size_t cap = uid == 0 ? shares_.connections : shares_.connections - shares_.reservedForRoot;
  return connections_ < cap;
}

bool ShareBook::atConnectionShare(uid_t uid) const {
  if (uid == 0) return false;
  auto found = uses_.find(uid);
  return found != uses_.end() && found->second.connections >= shares_.connectionsPerUser;
}

void ShareBook::connectionClosed(uid_t uid) {
  auto found = uses_.find(uid);
  assert(found != uses_.end() && found->second.connections > 0 && connections_ > 0);
  --found->second.connections;
  --connections_;
  forgetIfIdle(uid);
}

int32_t ShareBook::mayAddName(uid_t uid, std::string* why) const {
  const size_t cap = uid == 0 ? shares_.names : shares_.names - shares_.reservedForRoot;
  if (names_ >= cap) {
    *why = "the registry holds " + std::to_string(names_) + " names" +
           (uid == 0 ? "" : ", all it keeps for users other than root");
    return STATUS_LIMIT_REACHED;
  }
  auto found = uses_.find(uid);
  if (uid != 0 && found != uses_.end() && found->second.names >= shares_.namesPerUser) {
    *why = "uid " + std::to_string(uid) + " holds its share of " +
           std::to_string(shares_.namesPerUser) + " names";
    return STATUS_LIMIT_REACHED;
  }
  return STATUS_OK;
}

void ShareBook::nameRemoved(uid_t uid) {
  auto found = uses_.find(uid);
  assert(found != uses_.end() && found->second.names > 0 && names_ > 0);
  --found->second.names;
  --names_;
  forgetIfIdle(uid);
}

size_t ShareBook::queueRoom(uid_t uid) const {
  if (uid == 0) return SIZE_MAX;
  auto found = uses_.find(uid);
  const size_t used = found == uses_.end() ? 0 : found->second.queuedBytes;
  return used >= shares_.queuedBytesPerUser ? 0 : shares_.queuedBytesPerUser - used;
}

void ShareBook::dequeued(uid_t uid, size_t bytes) {
  auto found = uses_.find(uid);
  assert(found != uses_.end() && found->second.queuedBytes >= bytes);
  found->second.queuedBytes -= bytes;
  forgetIfIdle(uid);
}

void ShareBook::refused(uid_t uid, pid_t pid, std::string what) {
  if (what.size() > REFUSAL_MAX_BYTES) {
    size_t end = REFUSAL_MAX_BYTES;
    while (end > 0 && (static_cast<unsigned char>(what[end]) & 0xC0) == 0x80) --end;
    what.resize(end);
  }
  if (refusals_.size() == RECENT_REFUSALS_KEPT) refusals_.pop_front();
  refusals_.push_back(Refusal{std::chrono::steady_clock::now(), uid, pid, std::move(what)});
}

void ShareBook::forgetIfIdle(uid_t uid) {
  auto found = uses_.find(uid);
  if (found != uses_.end() && found->second.connections == 0 && found->second.names == 0 &&
      found->second.queuedBytes == 0) {
    uses_.erase(found);
  }
}

}  // namespace platform
