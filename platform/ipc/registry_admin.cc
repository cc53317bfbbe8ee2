/*
 * Administrative queries to the service manager, each over a fresh connection of its own.
 * showNameHolders walks the paged holder listing through readAllPages. showRegistryUse makes one
 * REGISTRY_SHOW_USE request and decodes, in order, its fixed fields, then the per-uid shares, then
 * the recent refusals. Both fall back to registryEndpoint() when given no endpoint. On any failure
 * both leave their output empty or default rather than partly filled.
 */
#include "platform/registry_admin.h"

#include <sys/socket.h>

#include <cerrno>
#include <type_traits>

#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/connection_pool.h"
#include "ipc/io.h"
#include "ipc/registry_pages.h"
#include "ipc/service_manager_state.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string8.h"

namespace platform {
namespace {

std::string endpointOrDefault(const char* endpoint) {
  return endpoint != nullptr ? endpoint : registryEndpoint();
}

std::string utf8(const String16& text) { return std::string(String8::fromUtf16(text).view()); }

}  // namespace

int32_t showNameHolders(const char* endpoint, std::vector<NameHolder>* holders) {
  holders->clear();
  UniqueFd connection;
  if (int32_t status = connectRegistry(endpointOrDefault(endpoint), &connection);
      status != STATUS_OK) {
    return status;
  }
  const int32_t status = readAllPages(
      [&connection](const Parcel& data, Parcel* reply) {
        return callRegistry(&connection, REGISTRY_SHOW_HOLDERS, data, reply);
      },
      [holders](const Parcel& page) {
        NameHolder holder;
        int32_t pid = 0, uid = 0;
        // An entry is a name of at most NAME_MAX_UNITS followed by the holder's pid and uid as
        // int32. Any field that does not read makes readAllPages return STATUS_BAD_PARCEL.
        if (!readListedName(page, &holder.name) || page.readInt32(&pid) != STATUS_OK ||
            page.readInt32(&uid) != STATUS_OK) {
          return false;
        }
        holder.pid = pid;
        holder.uid = static_cast<uid_t>(uid);
        holders->push_back(std::move(holder));
        return true;
      });
  // readAllPages may have kept entries from earlier pages before failing; they are dropped so the
  // caller gets all or nothing.
  if (status != STATUS_OK) holders->clear();
  return status;
}

int tryConnectEndpoint(const char* path) { return tryConnectPath(path); }

int32_t showRegistryUse(const char* endpoint, RegistryUse* use) {
  *use = RegistryUse();
  UniqueFd connection;
  Parcel reply;
  int32_t status = connectRegistry(endpointOrDefault(endpoint), &connection);
  if (status != STATUS_OK) return status;
  // The kernel names the process that answers, in this pid namespace; the
  // pid that the daemon gives of itself would name another process here
  // when it runs in a container.
  const int on = 1;
  if (::setsockopt(connection.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) < 0) {
    return statusFromErrno(errno);
  }
  CallFailure failure = CallFailure::NONE;
  status =
      callOverConnection(connection.get(), REGISTRY_OBJECT_ID, REGISTRY_SHOW_USE, Parcel(), &reply,
                         0, Deadline::in(REGISTRY_TIMEOUT_MS), &failure, &use->daemonPid);
  // The failed call may already have filled daemonPid, so the whole result is reset.
  if (status != STATUS_OK) {
    *use = RegistryUse();
    return status;
  }
  String16 text;
  int32_t failed = STATUS_OK;
  // A failed read records STATUS_BAD_PARCEL in failed but lets decoding go on, and the field then
  // gets 0. The partly read result is discarded at the end.
  auto read32 = [&](auto* field) {
    int32_t value = 0;
    if (reply.readInt32(&value) != STATUS_OK) failed = STATUS_BAD_PARCEL;
    *field = static_cast<std::remove_pointer_t<decltype(field)>>(value);
  };
  read32(&use->connectionsPerUser);
  read32(&use->namesPerUser);
  read32(&use->queuedBytesPerUser);
  read32(&use->connections);
  read32(&use->names);
  read32(&use->reservedForRoot);
  if (reply.readString16(&text) != STATUS_OK) failed = STATUS_BAD_PARCEL;
  use->policy = utf8(text);
  read32(&use->openConnections);
  read32(&use->namesHeld);
  int32_t count = 0;
  read32(&count);
  // The loop stops at the first failed read. A huge count therefore ends once reads pass the
  // reply's end, and a count of zero or below adds nothing.
  for (int32_t i = 0; i < count && failed == STATUS_OK; ++i) {
    UidShareUse entry;
    read32(&entry.uid);
    read32(&entry.connections);
    read32(&entry.names);
    read32(&entry.queuedBytes);
    use->uids.push_back(entry);
  }
  count = 0;
  read32(&count);
  for (int32_t i = 0; i < count && failed == STATUS_OK; ++i) {
    RegistryRefusal refusal;
    read32(&refusal.secondsAgo);
    read32(&refusal.uid);
    read32(&refusal.pid);
    if (reply.readString16(&text) != STATUS_OK) failed = STATUS_BAD_PARCEL;
    refusal.what = utf8(text);
    use->refusals.push_back(std::move(refusal));
  }
  // What follows is the daemon's pid as it sees itself, for older clients.
  if (failed != STATUS_OK) *use = RegistryUse();
  return failed;
}

}  // namespace platform
