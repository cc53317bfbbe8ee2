#include "ipc/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/system_call.h"
#include "platform/status.h"

namespace platform {
namespace {

int64_t monotonicNanoseconds() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Whether a wait that a socket timeout ended with EAGAIN should give up.
bool givesUp(const Deadline& deadline) { return !deadline.isNever() && deadline.passed(); }

// Room for the scheduler: a deadline this close to the socket's own timeout
// is left to that timeout.
constexpr int WAKE_SLACK_MS = 100;

// Before a blocking send or receive: false when `deadline` passes before the
// socket is ready. Only a deadline nearer than the socket's own timeout costs
// a poll().
[[nodiscard]] bool readyBeforeDeadline(int fd, short events, const Deadline& deadline) {
  if (deadline.remainingMs() >= SOCKET_WAKE_MS - WAKE_SLACK_MS) return true;
  pollfd probe{fd, events, 0};
  const int ready = retryInterrupted([&] { return ::poll(&probe, 1, deadline.remainingMs()); });
  // A failed poll() is left to the send or receive, which reports the error.
  return ready != 0;
}

// Most waits have no deadline: that test alone stays on the call's path.
[[nodiscard]] inline bool readyBefore(int fd, short events, const Deadline& deadline) {
  return deadline.isNever() || readyBeforeDeadline(fd, events, deadline);
}

[[nodiscard]] bool setTimeouts(int fd, int milliseconds) {
  const timeval interval{milliseconds / 1000, (milliseconds % 1000) * 1000L};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &interval, sizeof(interval)) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof(interval)) == 0;
}

// Fills a sockaddr_un; false when the name does not fit.
[[nodiscard]] bool makeAddress(const char* name, size_t nameLength, bool abstract,
                               sockaddr_un* address, socklen_t* addressLength) {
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

Deadline Deadline::in(int milliseconds) {
  return Deadline(monotonicNanoseconds() + int64_t{milliseconds} * 1000000);
}

bool Deadline::passed() const { return !isNever() && monotonicNanoseconds() >= at_; }

int Deadline::remainingMs() const {
  if (isNever()) return -1;
  const int64_t left = at_ - monotonicNanoseconds();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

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

int32_t sendAll(int fd, const void* bytes, size_t size, Deadline deadline) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    if (!readyBefore(fd, POLLOUT, deadline)) return STATUS_TIMED_OUT;
    const ssize_t sent = retryInterrupted([&] { return ::send(fd, next, size, MSG_NOSIGNAL); });
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (givesUp(deadline)) return STATUS_TIMED_OUT;
        continue;
      }
      return statusFromErrno(errno);
    }
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return STATUS_OK;
}

int32_t receiveAtLeast(int fd, void* bytes, size_t minimum, size_t capacity, size_t* received,
                       PeerEnd* end, Deadline deadline) {
  char* const start = static_cast<char*>(bytes);
  size_t got = 0;
  if (received != nullptr) *received = 0;
  if (end != nullptr) *end = PeerEnd::NONE;
  while (got < minimum) {
    if (!readyBefore(fd, POLLIN, deadline)) return STATUS_TIMED_OUT;
    const ssize_t count =
        retryInterrupted([&] { return ::recv(fd, start + got, capacity - got, 0); });
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (givesUp(deadline)) return STATUS_TIMED_OUT;
        continue;
      }
      const int32_t status = statusFromErrno(errno);
      if (end != nullptr && status == STATUS_PEER_GONE) {
        *end = got > 0               ? PeerEnd::MIDWAY
               : errno == ECONNRESET ? PeerEnd::RESET_BEFORE_DATA
                                     : PeerEnd::CLOSED_BEFORE_DATA;
      }
      return status;
    }
    if (count == 0) {
      if (end != nullptr) *end = got == 0 ? PeerEnd::CLOSED_BEFORE_DATA : PeerEnd::MIDWAY;
      return STATUS_PEER_GONE;
    }
    got += static_cast<size_t>(count);
    if (received != nullptr) *received = got;
  }
  return STATUS_OK;
}

int32_t receiveAll(int fd, void* bytes, size_t size, PeerEnd* end, Deadline deadline) {
  return receiveAtLeast(fd, bytes, size, size, nullptr, end, deadline);
}

ssize_t sendParts(int fd, const iovec* parts, size_t count) {
  // One part, the common case, goes by send(), which costs the kernel less
  // than a message and its vector.
  if (count == 1) return ::send(fd, parts->iov_base, parts->iov_len, MSG_NOSIGNAL);
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

void dropSent(iovec** parts, size_t* count, size_t sent) {
  while (*count > 0 && sent >= (*parts)->iov_len) {
    sent -= (*parts)->iov_len;
    ++*parts;
    --*count;
  }
  assert(*count > 0 || sent == 0);
  if (*count > 0) {
    (*parts)->iov_base = static_cast<char*>((*parts)->iov_base) + sent;
    (*parts)->iov_len -= sent;
  }
}

int32_t sendAllVectored(int fd, iovec* parts, size_t count, Deadline deadline) {
  while (count > 0) {
    if (!readyBefore(fd, POLLOUT, deadline)) return STATUS_TIMED_OUT;
    const ssize_t sent = retryInterrupted([&] { return sendParts(fd, parts, count); });
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (givesUp(deadline)) return STATUS_TIMED_OUT;
        continue;
      }
      return statusFromErrno(errno);
    }
    dropSent(&parts, &count, static_cast<size_t>(sent));
  }
  return STATUS_OK;
}

int32_t writeAll(int fd, const void* bytes, size_t size) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = retryInterrupted([&] { return ::write(fd, next, size); });
    if (written < 0) return statusFromErrno(errno);
    next += written;
    size -= static_cast<size_t>(written);
  }
  return STATUS_OK;
}

int32_t connectUnix(const char* name, size_t nameLength, bool abstract, UniqueFd* out, bool bounded,
                    Deadline deadline) {
  sockaddr_un address;
  socklen_t addressLength = 0;
  if (!makeAddress(name, nameLength, abstract, &address, &addressLength)) return STATUS_BAD_VALUE;
  // Without a bound the socket is non-blocking while it connects, so that a
  // full backlog fails the one attempt; with one, a blocking connect waits
  // for room in the backlog for as long as the send timeout says.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (bounded ? 0 : SOCK_NONBLOCK), 0));
  if (!fd.valid()) return statusFromErrno(errno);
  // The send timeout bounds a blocking connect; 0 would mean no bound.
  int connectWaitMs = SOCKET_WAKE_MS;
  if (bounded && !deadline.isNever()) {
    connectWaitMs = std::min(connectWaitMs, deadline.remainingMs());
    if (connectWaitMs == 0) return STATUS_TIMED_OUT;
  }
  if (bounded && !setTimeouts(fd.get(), connectWaitMs)) return statusFromErrno(errno);
  const int result = retryInterrupted([&] {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength);
  });
  if (result < 0) {
    // EAGAIN: the listener's backlog is full (and stayed full for the bound).
    if (errno == EAGAIN) return bounded ? STATUS_TIMED_OUT : STATUS_PEER_GONE;
    return statusFromErrno(errno);
  }
  if (connectWaitMs != SOCKET_WAKE_MS && !setTimeouts(fd.get(), SOCKET_WAKE_MS)) {
    return statusFromErrno(errno);
  }
  if (!bounded) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return statusFromErrno(errno);
    }
  }
  *out = std::move(fd);
  return STATUS_OK;
}

int32_t setReceiveWake(int fd, bool wakes) {
  const int milliseconds = wakes ? SOCKET_WAKE_MS : 0;
  const timeval interval{milliseconds / 1000, (milliseconds % 1000) * 1000L};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof(interval)) != 0) {
    return statusFromErrno(errno);
  }
  return STATUS_OK;
}

int tryConnectPath(const std::string& path) {
  sockaddr_un address;
  socklen_t addressLength = 0;
  if (!makeAddress(path.data(), path.size(), /*abstract=*/false, &address, &addressLength)) {
    return ENAMETOOLONG;
  }
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;
  const int result = retryInterrupted([&] {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength);
  });
  return result == 0 ? 0 : errno;
}

namespace {

// The one rule for "has the peer gone?": a socket asked for POLLRDHUP alone
// has ended when poll() reports anything on it (POLLRDHUP, POLLHUP, POLLERR
// or POLLNVAL). Returns what poll() returned.
[[nodiscard]] int pollForEnds(pollfd* probes, size_t count, int timeoutMs) {
  const Deadline deadline = timeoutMs < 0 ? Deadline::never() : Deadline::in(timeoutMs);
  for (size_t i = 0; i < count; ++i) {
    probes[i].events = POLLRDHUP;
    probes[i].revents = 0;
  }
  return retryInterrupted([&] { return ::poll(probes, count, deadline.remainingMs()); });
}

}  // namespace

bool peerEnded(int fd, int timeoutMs) {
  if (fd < 0) return true;
  pollfd probe{fd, 0, 0};
  return pollForEnds(&probe, 1, timeoutMs) > 0;
}

std::vector<size_t> endedPeers(const std::vector<int>& fds) {
  std::vector<pollfd> probes(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) probes[i].fd = fds[i];
  std::vector<size_t> ended;
  if (pollForEnds(probes.data(), probes.size(), 0) <= 0) return ended;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (probes[i].revents != 0) ended.push_back(i);
  }
  return ended;
}

int32_t peerProcess(int fd, Credentials* peer) {
  ucred kernel{};
  socklen_t size = sizeof(kernel);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &kernel, &size) < 0) return statusFromErrno(errno);
  peer->pid = kernel.pid;
  peer->uid = kernel.uid;
  peer->gid = kernel.gid;
  return STATUS_OK;
}

int32_t senderOfNextBytes(int fd, Deadline deadline, pid_t* pid) {
  *pid = 0;
  for (;;) {
    if (!readyBefore(fd, POLLIN, deadline)) return STATUS_TIMED_OUT;
    char byte;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t count = retryInterrupted([&] { return ::recvmsg(fd, &message, MSG_PEEK); });
    if (count == 0) return STATUS_PEER_GONE;
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (givesUp(deadline)) return STATUS_TIMED_OUT;
        continue;
      }
      return statusFromErrno(errno);
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET ||
        header->cmsg_type != SCM_CREDENTIALS) {
      return STATUS_BAD_PARCEL;  // SO_PASSCRED was not set in time
    }
    ucred sender;
    std::memcpy(&sender, CMSG_DATA(header), sizeof(sender));
    *pid = sender.pid;
    return STATUS_OK;
  }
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
