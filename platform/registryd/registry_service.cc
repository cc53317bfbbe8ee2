#include "registryd/registry_service.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <map>
#include <optional>

#include "base/parcel_access.h"
#include "base/wire_format.h"
#include "platform/limits.h"
#include "platform/status.h"
#include "platform/string16.h"

namespace platform {
namespace {

// A listing's int32 total and int32 count come before the names.
constexpr size_t LIST_REPLY_HEAD_BYTES = 8;
// Each holder's pid and uid after its name.
constexpr size_t HOLDER_EXTRA_BYTES = 8;
// A listing cut to fit a uid's room for unread replies is never smaller than
// this; with less room left the uid gets STATUS_LIMIT_REACHED.
constexpr size_t SMALLEST_LIST_PAGE_BYTES = 4096;

int32_t asInt32(size_t value) { return static_cast<int32_t>(std::min<size_t>(value, INT32_MAX)); }

}  // namespace

AdmissionRules daemonAdmissionRules(const Shares& shares) {
  AdmissionRules rules;
  rules.total = shares.connections;
  rules.reserved = shares.reservedForRoot;
  rules.perUid = shares.connectionsPerUser;
  rules.bytesPerUid = shares.queuedBytesPerUser;
  rules.stall = REGISTRY_STALL_DEADLINE;
  rules.privileged = {0};
  rules.sharesBindPrivileged = false;
  return rules;
}

RegistryService::RegistryService(DaemonLog* log, uid_t daemonUid)
    : log_(*log), daemonUid_(daemonUid) {
  admission_.setRules(daemonAdmissionRules(book_.shares()));
}

void RegistryService::setPolicy(Policy policy) {
  policy_ = std::move(policy);
  Shares shares = policy_.shares();
  // As at a host, the total never passes what the descriptor limit allows:
  // past it, root's reserve and the fair share would give way to whoever
  // connected first.
  const size_t allowed = Admission::connectionsDescriptorsAllow();
  const bool lowered = shares.connections > allowed;
  if (lowered) {
    log_.warning("the descriptor limit leaves room for " + std::to_string(allowed) +
                 " connections, fewer than the " + std::to_string(shares.connections) +
                 " that the policy allows");
    shares.connections = allowed;
  }
  book_.setShares(shares);
  AdmissionRules rules = daemonAdmissionRules(shares);
  // The policy's reserve may be all of a lowered total, which would leave
  // users other than root none; as at a host, it is then a quarter at most.
  if (lowered) rules.reserved = std::min(rules.reserved, rules.total / 4);
  admission_.setRules(std::move(rules));
  log_.setLinesPerUidPerMinute(shares.logLinesPerMinute);
}

std::string RegistryService::answer(ConnectionId connection, const Credentials& peer,
                                    const FrameHeader& frame, const Parcel& data, int32_t* status,
                                    Parcel* reply) {
  reply->clear();
  *status = STATUS_OK;
  if (frame.target != REGISTRY_OBJECT_ID) {
    *status = STATUS_BAD_VALUE;
    return {};
  }
  const bool administrator = peer.uid == 0 || peer.uid == daemonUid_;
  String16 name;
  switch (frame.code) {
    case REGISTRY_REGISTER: {
      WireReference reference;
      if (data.readString16(&name) != STATUS_OK ||
          ParcelAccess::readReference(data, &reference) != STATUS_OK) {
        return "a register request that does not parse";
      }
      *status = registerName(connection, peer, name, reference);
      break;
    }
    case REGISTRY_LOOKUP:
      if (data.readString16(&name) != STATUS_OK) return "a lookup request that does not parse";
      ParcelAccess::writeReference(reply, registry_.find(name));
      break;
    case REGISTRY_LIST:
    case REGISTRY_SHOW_HOLDERS: {
      int32_t start = 0;
      if (data.readInt32(&start) != STATUS_OK) return "a list request that does not parse";
      const bool holders = frame.code == REGISTRY_SHOW_HOLDERS;
      // Cut to what the uid may still leave unread, so that listings that
      // nobody reads cannot fill the daemon's memory.
      const size_t room = std::min(admission_.allowanceOf(peer.uid), PARCEL_MAX_BYTES);
      if (holders && !administrator) {
        *status = STATUS_PERMISSION_DENIED;
      } else if (start < 0) {
        *status = STATUS_BAD_VALUE;
      } else if (room < SMALLEST_LIST_PAGE_BYTES) {
        *status = STATUS_LIMIT_REACHED;
        book_.refused(peer.uid, peer.pid, "a listing: its replies wait unread");
        log_.forUid(peer.uid, LogPriority::WARNING,
                    "refused a listing to " + describe(peer) +
                        ": its uid's replies wait unread, a share of " +
                        std::to_string(book_.shares().queuedBytesPerUser) + " bytes");
      } else if (holders) {
        showHolders(start, reply);
      } else {
        std::vector<String16> page =
            registry_.namesFrom(static_cast<size_t>(start), room - LIST_REPLY_HEAD_BYTES);
        reply->writeInt32(asInt32(registry_.size()));
        reply->writeInt32(asInt32(page.size()));
        for (const String16& entry : page) reply->writeString16(entry);
      }
      break;
    }
    case REGISTRY_UNREGISTER:
      if (data.readString16(&name) != STATUS_OK) return "an unregister request that does not parse";
      *status = registry_.remove(name, connection);
      if (*status == STATUS_OK) {
        log_.forUid(peer.uid, LogPriority::INFO,
                    "removed " + quoted(name) + " (given up) for " + describe(peer));
        forgetName(connection);
      }
      break;
    case REGISTRY_SHOW_USE:
      if (administrator) {
        showUse(reply);
      } else {
        *status = STATUS_PERMISSION_DENIED;
      }
      break;
    case INTERFACE_NAME_QUERY_CODE:
      reply->writeString16(String16(REGISTRY_INTERFACE_NAME));
      break;
    default:
      *status = STATUS_UNKNOWN_CODE;
      break;
  }
  if (*status != STATUS_OK) reply->clear();
  return {};
}

int32_t RegistryService::registerName(ConnectionId connection, const Credentials& peer,
                                      const String16& name, const WireReference& reference) {
  const std::optional<ConnectionId> holder = registry_.holder(name);
  std::string why;
  int32_t status = STATUS_OK;
  if (reference.kind == REFERENCE_OBJECT && reference.ownerUid != peer.uid) {
    // A name may point only at an object of the registering process's own
    // user: the uid that the reference carries is what clients later hold
    // the host's kernel credentials to.
    status = STATUS_PERMISSION_DENIED;
    why = "the reference is to an object of uid " + std::to_string(reference.ownerUid);
  } else if (holder == connection) {
    // Its own name again, with a new reference: no new registration.
    return registry_.add(name, reference, connection);
  } else if (std::string rule; !policy_.mayRegister(name, peer, &rule)) {
    status = STATUS_PERMISSION_DENIED;
    why = "the policy (" + rule + ") does not allow it";
  } else if (!holder) {
    status = book_.mayAddName(peer.uid, &why);
  }
  if (status == STATUS_OK) status = registry_.add(name, reference, connection);
  if (status == STATUS_OK) {
    Holder& entry = holders_[connection];
    entry.peer = peer;
    ++entry.names;
    book_.nameAdded(peer.uid);
    log_.forUid(peer.uid, LogPriority::INFO,
                "registered " + quoted(name) + " for " + describe(peer));
    return status;
  }
  const std::string what = "register " + quoted(name) + ": " + statusName(status) +
                           (why.empty() ? "" : " (" + why + ")");
  book_.refused(peer.uid, peer.pid, what);
  log_.forUid(peer.uid, LogPriority::WARNING, "refused to " + what + " for " + describe(peer));
  return status;
}

void RegistryService::forgetName(ConnectionId connection) {
  auto found = holders_.find(connection);
  if (found == holders_.end()) return;
  book_.nameRemoved(found->second.peer.uid);
  if (--found->second.names == 0) holders_.erase(found);
}

void RegistryService::connectionClosed(ConnectionId connection) {
  auto found = holders_.find(connection);
  if (found == holders_.end()) return;
  const Credentials peer = found->second.peer;
  for (const String16& name : registry_.removeAll(connection)) {
    log_.forUid(peer.uid, LogPriority::INFO,
                "removed " + quoted(name) + " (connection closed) for " + describe(peer));
    forgetName(connection);
  }
}

void RegistryService::showHolders(int32_t start, Parcel* reply) const {
  const std::vector<String16> page = registry_.namesFrom(
      static_cast<size_t>(start), PARCEL_MAX_BYTES - LIST_REPLY_HEAD_BYTES, HOLDER_EXTRA_BYTES);
  reply->writeInt32(asInt32(registry_.size()));
  reply->writeInt32(asInt32(page.size()));
  for (const String16& entry : page) {
    reply->writeString16(entry);
    const std::optional<ConnectionId> holder = registry_.holder(entry);
    assert(holder.has_value());
    auto found = holders_.find(*holder);
    reply->writeInt32(found == holders_.end() ? -1 : found->second.peer.pid);
    reply->writeInt32(found == holders_.end() ? -1 : static_cast<int32_t>(found->second.peer.uid));
  }
}

void RegistryService::showUse(Parcel* reply) {
  const Shares& shares = book_.shares();
  reply->writeInt32(asInt32(shares.connectionsPerUser));
  reply->writeInt32(asInt32(shares.namesPerUser));
  reply->writeUint32(
      static_cast<uint32_t>(std::min<size_t>(shares.queuedBytesPerUser, UINT32_MAX)));
  reply->writeInt32(asInt32(shares.connections));
  reply->writeInt32(asInt32(shares.names));
  reply->writeInt32(asInt32(shares.reservedForRoot));
  reply->writeString16(String16(policy_.origin().c_str()));
  // Connections and reply bytes are the admission's, names the book's.
  struct UidUse {
    size_t connections = 0, names = 0, queuedBytes = 0;
  };
  std::map<uid_t, UidUse> uses;
  for (const AdmissionUse& use : admission_.uses()) {
    uses[use.uid].connections = use.connections;
    uses[use.uid].queuedBytes = use.bytes;
  }
  for (const auto& [uid, names] : book_.namesByUid()) uses[uid].names = names;
  reply->writeInt32(asInt32(admission_.open()));
  reply->writeInt32(asInt32(book_.names()));
  reply->writeInt32(asInt32(uses.size()));
  for (const auto& [uid, use] : uses) {
    reply->writeInt32(static_cast<int32_t>(uid));
    reply->writeInt32(asInt32(use.connections));
    reply->writeInt32(asInt32(use.names));
    reply->writeUint32(static_cast<uint32_t>(std::min<size_t>(use.queuedBytes, UINT32_MAX)));
  }
  const auto now = std::chrono::steady_clock::now();
  reply->writeInt32(asInt32(book_.refusals().size()));
  for (const Refusal& refusal : book_.refusals()) {
    reply->writeUint32(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - refusal.when).count()));
    reply->writeInt32(static_cast<int32_t>(refusal.uid));
    reply->writeInt32(refusal.pid);
    reply->writeString16(String16(refusal.what.c_str()));
  }
  // What `pelquinctl reload` signals: the pid of the process that answers on
  // this socket, which the socket's peer credentials do not name when
  // another process made it (socket activation).
  reply->writeInt32(static_cast<int32_t>(::getpid()));
}

}  // namespace platform
