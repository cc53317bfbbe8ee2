/*
 * Takes the listening socket that a service manager passed through LISTEN_PID and LISTEN_FDS. It
 * returns NONE when the variables are absent or name another process. It returns FAILED with a
 * reason when the passed descriptor is wrong. It returns TAKEN with the listener owning descriptor
 * 3.
 */
#include "registryd/socket_activation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "base/number.h"
#include "base/system_call.h"

namespace platform {
namespace {

// The first passed descriptor, after standard input, output and error.
constexpr int FIRST_PASSED_FD = 3;

// A variable's value as a whole decimal number no larger than any pid or
// descriptor count; -1 when it is unset or anything else.
int64_t numberFrom(const char* text) {
  uint64_t value = 0;
  // Anything that is not a decimal number up to INT32_MAX gives -1.
  if (text == nullptr || !parseUnsigned(text, INT32_MAX, &value)) return -1;
  return static_cast<int64_t>(value);
}

[[nodiscard]] int socketOption(int fd, int name, int* value) {
  socklen_t size = sizeof(*value);
  return ::getsockopt(fd, SOL_SOCKET, name, value, &size);
}

}  // namespace

Activation takeActivatedListener(UniqueFd* listener, std::string* failure) {
  const int64_t pid = numberFrom(::getenv("LISTEN_PID"));
  // Variables naming another pid are left in place, since they were not meant for this process.
  if (pid <= 0 || pid != ::getpid()) return Activation::NONE;
  const char* countText = ::getenv("LISTEN_FDS");
  // The count is copied before unsetenv, which may invalidate the text that getenv returned.
  const std::string count = countText != nullptr ? countText : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");

  // Empty, non-numeric and any count other than 1 all fail.
  if (numberFrom(count.c_str()) != 1) {
    *failure = "socket activation passed LISTEN_FDS=\"" + count +
               "\"; the service manager takes exactly one socket";
    return Activation::FAILED;
  }
  int domain = 0, type = 0, listening = 0;
  // getsockopt fails on a descriptor that is not a socket, and its errno becomes the reason.
  if (socketOption(FIRST_PASSED_FD, SO_DOMAIN, &domain) < 0 ||
      socketOption(FIRST_PASSED_FD, SO_TYPE, &type) < 0 ||
      socketOption(FIRST_PASSED_FD, SO_ACCEPTCONN, &listening) < 0) {
    *failure = "socket activation passed descriptor 3, which is not a socket: " + errnoText(errno);
    return Activation::FAILED;
  }
  if (domain != AF_UNIX || type != SOCK_STREAM || listening == 0) {
    *failure =
        "socket activation passed descriptor 3, which is not a listening AF_UNIX stream socket";
    return Activation::FAILED;
  }
  // Ownership is taken only after every check passes.
  UniqueFd fd(FIRST_PASSED_FD);
  const int flags = ::fcntl(fd.get(), F_GETFD);
  // A descriptor passed across exec arrives without close-on-exec, so this keeps the listener from
  // leaking into programs run later.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) < 0) {
    *failure = "cannot set close-on-exec on descriptor 3: " + errnoText(errno);
    return Activation::FAILED;
  }
  *listener = std::move(fd);
  return Activation::TAKEN;
}

}  // namespace platform
