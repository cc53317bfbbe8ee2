#include "registryd/endpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/path_safety.h"
#include "base/system_call.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace platform {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Endpoint::~Endpoint() { close(); }

bool Endpoint::create(const std::string& path, mode_t mode, std::string* failure) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *failure = "the endpoint \"" + path + "\" is empty or longer than " +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
    return false;
  }
  if (!checkFolders(path, failure) || !takeLock(path, failure) ||
      !clearStaleSocket(path, failure)) {
    return false;
  }
  // The socket file is born with `mode`: bind() gives it 0777 less the umask.
  const mode_t oldMask = ::umask(~mode & 0777);
  const int32_t status = listenUnix(path.data(), path.size(), false, &listener_);
  const int listenError = errno;
  ::umask(oldMask);
  if (status != STATUS_OK) {
    *failure = "cannot listen on " + path + ": " + errnoText(listenError);
    return false;
  }
  struct stat made;
  if (::lstat(path.c_str(), &made) < 0) {
    *failure = "cannot check " + path + ": " + errnoText(errno);
    return false;
  }
  path_ = path;
  device_ = made.st_dev;
  inode_ = made.st_ino;
  own_ = true;
  name_ = path;
  origin_ = "mode " + octal(mode & 0777);
  return true;
}

// The walk goes from the root down, so that the message names the highest
// folder at fault.
bool Endpoint::checkFolders(const std::string& path, std::string* failure) {
  std::string why;
  switch (checkPath(path, ::geteuid(), PathWalk{.createFolders = true}, &why)) {
    case PathTrust::SAFE:
      return true;
    case PathTrust::UNSAFE:
      *failure = "refusing the endpoint " + path + ": " + why +
                 ", who could replace the socket; use a folder that only they can write";
      return false;
    case PathTrust::FAILED:
      break;
  }
  *failure = why;
  return false;
}

bool Endpoint::takeLock(const std::string& path, std::string* failure) {
  const std::string lockPath = path + ".lock";
  // Never removed: a daemon that removed it could let a third one lock a new
  // file while a second still holds the old one.
  lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_.valid()) {
    *failure = "cannot open the lock " + lockPath + ": " + errnoText(errno);
    return false;
  }
  if (retryInterrupted([&] { return ::flock(lock_.get(), LOCK_EX | LOCK_NB); }) < 0) {
    *failure = errno == EWOULDBLOCK ? "another service manager is already running on " + path +
                                          " (it holds " + lockPath + ")"
                                    : "cannot lock " + lockPath + ": " + errnoText(errno);
    return false;
  }
  return true;
}

bool Endpoint::clearStaleSocket(const std::string& path, std::string* failure) {
  struct stat existing;
  if (::lstat(path.c_str(), &existing) < 0) {
    if (errno == ENOENT) return true;
    *failure = "cannot check " + path + ": " + errnoText(errno);
    return false;
  }
  if (!S_ISSOCK(existing.st_mode)) {
    *failure = path + " exists and is not a socket; refusing to replace it";
    return false;
  }
  // A full backlog (EAGAIN) counts as live: the other instance is there,
  // only busy.
  switch (const int error = tryConnectPath(path)) {
    case 0:
    case EAGAIN:
      *failure = "another service manager is already listening on " + path;
      return false;
    case ECONNREFUSED:
      // Under the lock: no other daemon binds here between the probe and
      // the unlink.
      if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
        *failure = "cannot remove the stale socket " + path + ": " + errnoText(errno);
        return false;
      }
      log_.info("replaced the stale socket " + path);
      return true;
    default:
      *failure = "cannot check " + path + ": " + errnoText(error);
      return false;
  }
}

bool Endpoint::adopt(int fd, std::string* failure) {
  listener_.reset(fd);
  sockaddr_un address{};
  socklen_t size = sizeof(address);
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) < 0) {
    *failure = "cannot read the name of the inherited socket: " + errnoText(errno);
    return false;
  }
  const size_t nameBytes =
      size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  if (nameBytes == 0) {
    name_ = "an unnamed socket";
  } else if (address.sun_path[0] == '\0') {
    name_ = "@" + std::string(address.sun_path + 1, nameBytes - 1);
  } else {
    name_ = std::string(address.sun_path, strnlen(address.sun_path, nameBytes));
  }
  origin_ = "from socket activation";
  return true;
}

void Endpoint::close() {
  listener_.reset();
  if (!own_) return;
  own_ = false;
  struct stat current;
  // Another instance may have replaced our socket file (after a probe that
  // found us gone, say); its file is not ours to remove.
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
      current.st_ino == inode_) {
    if (::unlink(path_.c_str()) < 0)
      log_.warning("cannot remove " + path_ + ": " + errnoText(errno));
  }
}

}  // namespace platform
