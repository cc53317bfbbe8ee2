// Learning that the process behind a reference has died: a connection kept
// to its host and watched, which the kernel closes when the host goes.
#include "ipc/death_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>

#include <string>

#include "base/system_call.h"
#include "ipc/connection_pool.h"
#include "ipc/io.h"
#include "ipc/log.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {
namespace {

[[nodiscard]] int32_t connectForWatch(const WireReference& reference, UniqueFd* fd) {
  int32_t status = connectToHost(reference.hostId, reference.ownerUid, fd);
  if (status != STATUS_OK) return status;
  // Tells the host what the connection is for, so that it never closes it
  // to make room for another (base/wire_format.h). Whatever the host
  // answers, it lives; only a failed call says that it is gone.
  Parcel none, answer;
  CallFailure failure = CallFailure::NONE;
  status = callOverConnection(fd->get(), HOST_OBJECT_ID, DEATH_WATCH_CODE, none, &answer, 0,
                              Deadline::in(CONNECT_TIMEOUT_MS), &failure);
  if (failure != CallFailure::NONE) return status;
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return statusFromErrno(errno);
  }
  return STATUS_OK;
}

}  // namespace

int32_t DeathWatches::add(int epollFd, const WireReference& reference,
                          std::function<void()> onDeath) {
  UniqueFd fd;
  if (int32_t status = connectForWatch(reference, &fd); status != STATUS_OK) return status;
  auto owned = std::make_unique<DeathWatch>(std::move(fd), reference, std::move(onDeath));
  DeathWatch* watch = owned.get();
  std::lock_guard lock(mutex_);
  epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {.ptr = watch}};
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, watch->fd.get(), &event) < 0) {
    return statusFromErrno(errno);
  }
  watches_.emplace(watch, std::move(owned));
  return STATUS_OK;
}

void DeathWatches::onEvent(int epollFd, DeathWatch* watch) {
  // The host closed our connection: it died, or, if it is of a version
  // that does not know the watch's announcement, it trimmed our idle
  // connections. Whether a new connection is accepted, by a process of the
  // owner's uid, and answered tells the two apart.
  UniqueFd fresh;
  if (connectForWatch(watch->reference, &fresh) == STATUS_OK) {
    std::lock_guard lock(mutex_);
    watch->fd = std::move(fresh);
    epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {.ptr = watch}};
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, watch->fd.get(), &event) == 0) return;
    logHostMessage("cannot watch a host for its death: " + errnoText(errno));
  }
  std::unique_ptr<DeathWatch> gone;
  {
    std::lock_guard lock(mutex_);
    auto found = watches_.find(watch);
    gone = std::move(found->second);
    watches_.erase(found);
  }
  gone->fd.reset();
  if (gone->onDeath) gone->onDeath();
}

}  // namespace platform
