#include "ipc/io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/status.h"

namespace platform {
namespace {

// Fills a sockaddr_un; false when the name does not fit.
bool makeAddress(const char* name, size_t nameLength, bool abstract, sockaddr_un* address,
                 socklen_t* addressLength) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  // A path needs room for its terminating NUL; an abstract name does not.
  size_t room = sizeof(address->sun_path) - offset - (abstract ? 0 : 1);
  if (nameLength == 0 || nameLength > room) return false;
  std::memcpy(address->sun_path + offset, name, nameLength);
  *addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + nameLength +
                                          (abstract ? 0 : 1));
  return true;
}

}  // namespace

int32_t statusFromErrno(int error) {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENOENT:
    case ENOTCONN:
    case ENOTSOCK:
      return STATUS_PEER_GONE;
    default:
      return STATUS_UNKNOWN_ERROR;
  }
}

int32_t sendAll(int fd, const void* bytes, size_t size) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t sent = ::send(fd, next, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
    }
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return STATUS_OK;
}

int32_t receiveAll(int fd, void* bytes, size_t size, bool* closedCleanly) {
  char* next = static_cast<char*>(bytes);
  bool first = true;
  if (closedCleanly != nullptr) *closedCleanly = false;
  while (size > 0) {
    ssize_t received = ::recv(fd, next, size, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
    }
    if (received == 0) {
      if (closedCleanly != nullptr) *closedCleanly = first;
      return STATUS_PEER_GONE;
    }
    first = false;
    next += received;
    size -= static_cast<size_t>(received);
  }
  return STATUS_OK;
}

int32_t sendAllVectored(int fd, iovec* parts, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
    }
    auto left = static_cast<size_t>(sent);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return STATUS_OK;
}

int32_t writeAll(int fd, const void* bytes, size_t size) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
    }
    next += written;
    size -= static_cast<size_t>(written);
  }
  return STATUS_OK;
}

int32_t connectUnix(const char* name, size_t nameLength, bool abstract, UniqueFd* out) {
  sockaddr_un address;
  socklen_t addressLength = 0;
  if (!makeAddress(name, nameLength, abstract, &address, &addressLength)) return STATUS_BAD_VALUE;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return statusFromErrno(errno);
  // Non-blocking so that a listener with a full backlog fails the one attempt
  // instead of making the caller wait; a Unix socket connects at once or not.
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    // EAGAIN: the listener's backlog is full, so it does not answer now.
    return errno == EAGAIN ? STATUS_PEER_GONE : statusFromErrno(errno);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return statusFromErrno(errno);
  }
  *out = std::move(fd);
  return STATUS_OK;
}

int32_t listenUnix(const char* name, size_t nameLength, bool abstract, UniqueFd* out) {
  sockaddr_un address;
  socklen_t addressLength = 0;
  if (!makeAddress(name, nameLength, abstract, &address, &addressLength)) return STATUS_BAD_VALUE;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return statusFromErrno(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength) < 0 ||
      ::listen(fd.get(), SOMAXCONN) < 0) {
    return errno == EADDRINUSE ? STATUS_NAME_TAKEN : statusFromErrno(errno);
  }
  *out = std::move(fd);
  return STATUS_OK;
}

}  // namespace platform
