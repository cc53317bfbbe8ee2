// Blocking socket and descriptor I/O with the platform's error conventions:
// errno becomes a status here and only here. EINTR is retried by
// retryInterrupted() (base/system_call.h), as everywhere.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "platform/credentials.h"

namespace platform {

// A point on the monotonic clock after which a bounded wait gives up, or
// never. The waits below notice it when a socket's own timeout
// (SO_RCVTIMEO, SO_SNDTIMEO, set to SOCKET_WAKE_MS by connectUnix) wakes
// them, which costs no system call while the peer answers; a deadline
// nearer than that is waited for with poll() first.
inline constexpr int SOCKET_WAKE_MS = 3000;

class Deadline {
 public:
  static Deadline never() { return Deadline(-1); }
  static Deadline in(int milliseconds);

  bool isNever() const { return at_ < 0; }
  bool passed() const;
  // Milliseconds left, at least 0; -1 for never.
  int remainingMs() const;

 private:
  explicit Deadline(int64_t at) : at_(at) {}
  int64_t at_;  // nanoseconds on CLOCK_MONOTONIC
};

// How a failed receive found its peer gone.
enum class PeerEnd {
  NONE,                // it did not: the receive failed otherwise
  CLOSED_BEFORE_DATA,  // an orderly close before the first byte
  RESET_BEFORE_DATA,   // a reset before the first byte: the peer closed with
                       // what we sent still unread
  MIDWAY,              // closed or reset after some bytes came
};

// The status for an errno value: STATUS_PEER_GONE for the ways a peer goes
// away (EPIPE, ECONNRESET, ECONNREFUSED, ENOENT, ENOTCONN, ...), otherwise
// STATUS_UNKNOWN_ERROR.
[[nodiscard]] int32_t statusFromErrno(int error);

// Sends all `size` bytes on a socket, without SIGPIPE. On a socket with a
// send timeout, STATUS_TIMED_OUT once `deadline` has passed when the peer
// does not take the bytes; a wait that has no deadline goes on. Only a
// deadline well within SOCKET_WAKE_MS is waited for with poll(); a farther
// one is seen through the socket's own timeout alone, so a socket without
// one must not be given such a deadline. The same holds for the receives
// below.
[[nodiscard]] int32_t sendAll(int fd, const void* bytes, size_t size,
                              Deadline deadline = Deadline::never());
// Sends the parts in order as one stream, without SIGPIPE, as sendAll does.
// Updates `parts` as it goes.
[[nodiscard]] int32_t sendAllVectored(int fd, iovec* parts, size_t count,
                                      Deadline deadline = Deadline::never());
// One send of what `count` parts hold, without SIGPIPE: what send() returns.
[[nodiscard]] ssize_t sendParts(int fd, const iovec* parts, size_t count);
// Moves `*parts` and `*count` past `sent` bytes.
void dropSent(iovec** parts, size_t* count, size_t sent);
// Receives exactly `size` bytes. When the peer goes, STATUS_PEER_GONE with
// *end (when given) saying how; STATUS_TIMED_OUT as sendAll says.
[[nodiscard]] int32_t receiveAll(int fd, void* bytes, size_t size, PeerEnd* end = nullptr,
                                 Deadline deadline = Deadline::never());
// Receives at least `minimum` and at most `capacity` bytes, in as few
// receives as the socket allows, and sets *received to how many came, also
// when it fails; fails as receiveAll does. Only for a peer known to send nothing past what the
// caller reads next.
[[nodiscard]] int32_t receiveAtLeast(int fd, void* bytes, size_t minimum, size_t capacity,
                                     size_t* received, PeerEnd* end = nullptr,
                                     Deadline deadline = Deadline::never());
// Writes all bytes to any descriptor (pipes, files).
[[nodiscard]] int32_t writeAll(int fd, const void* bytes, size_t size);

// A connected stream socket to a path, or to an abstract name when
// `abstract` is set. Fails at once when nobody listens. Unless `bounded`, it
// also fails at once (STATUS_PEER_GONE) when the listener's backlog is full.
// When `bounded`, it waits up to SOCKET_WAKE_MS, or until `deadline` when
// that is sooner, for room in the backlog (STATUS_TIMED_OUT after), and
// leaves the socket's receive and send timeouts at SOCKET_WAKE_MS, so that
// every blocking wait on it wakes at least that often to look at its
// deadline.
[[nodiscard]] int32_t connectUnix(const char* name, size_t nameLength, bool abstract, UniqueFd* out,
                                  bool bounded = false, Deadline deadline = Deadline::never());
// Sets or clears the receive timeout that connectUnix() leaves on a bounded
// socket. Waits without a deadline do not need it, and it costs every receive
// that blocks a kernel timer; without it, a receive with a deadline farther
// than SOCKET_WAKE_MS would not wake to see it pass.
[[nodiscard]] int32_t setReceiveWake(int fd, bool wakes);

// One connect() to the socket file at `path` that does not wait, for telling
// whether anything listens there: 0 when something accepted (the connection
// is closed at once), otherwise connect()'s errno: ECONNREFUSED when nobody
// listens on the file, EAGAIN when the listener's backlog is full, ENOENT,
// EACCES and the like. ENAMETOOLONG for a path that a socket address cannot
// hold.
[[nodiscard]] int tryConnectPath(const std::string& path);

// Whether the peer of the connected stream socket `fd` has gone: it closed or
// shut down its end, or the connection failed. Waits up to `timeoutMs` for
// that (0 only looks, -1 waits without end). Only for a connection on which
// nothing is awaited (an idle one, or one kept to learn of its end): bytes
// that arrive are not looked at and do not count. A descriptor of -1 has
// gone; a poll() that fails (other than by EINTR) says that it has not.
[[nodiscard]] bool peerEnded(int fd, int timeoutMs = 0);
// The same for several sockets in one poll(), without waiting: the indexes
// into `fds` of those whose peers have gone, ascending.
[[nodiscard]] std::vector<size_t> endedPeers(const std::vector<int>& fds);

// The kernel's pid, uid and gid of the process at the other end of a
// connected Unix socket (SO_PEERCRED): the one that listened, for a client's
// socket; the one that connected, for an accepted one. The groups are left
// as they are: readPeerCredentials() (admission.h) adds them. The one place
// that asks the kernel who a peer is.
[[nodiscard]] int32_t peerProcess(int fd, Credentials* peer);
// The pid of the process that wrote the next bytes waiting on `fd`, as the
// kernel gives it in this process's pid namespace (0 for a process in one
// that this one does not see), read without taking them; waits for them
// until `deadline`. SO_PASSCRED must have been set on `fd` before they were
// sent. Unlike SO_PEERCRED, it names the process that answers, not the one
// that made the listening socket.
[[nodiscard]] int32_t senderOfNextBytes(int fd, Deadline deadline, pid_t* pid);
// A listening stream socket bound to a path or an abstract name. For a path,
// the caller deals with an existing file first.
[[nodiscard]] int32_t listenUnix(const char* name, size_t nameLength, bool abstract, UniqueFd* out);

}  // namespace platform
