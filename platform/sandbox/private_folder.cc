/*
 * Makes the sandbox's folder with mkdtemp under $TMPDIR or /tmp, resolves it to an absolute path
 * and derives the socket path from that. remove() takes out the socket and its lock before the
 * folder, since rmdir only removes an empty folder.
 */
#include "sandbox/private_folder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/system_call.h"

namespace platform {

bool PrivateFolder::create(std::string* error) {
  const char* base = ::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/pelquin-sandbox.XXXXXX";
  // mkdtemp rewrites the six X's in place, so pattern holds the new folder's path from here on.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot create a temporary folder: " + errnoText(errno);
    return false;
  }
  char absolute[PATH_MAX];
  if (::realpath(pattern.c_str(), absolute) == nullptr) {
    const int failure = errno;
    ::rmdir(pattern.c_str());
    *error = "cannot create a temporary folder: " + errnoText(failure);
    return false;
  }
  folder_ = absolute;
  endpoint_ = folder_ + "/registry.sock";
  // The >= keeps a byte of sun_path for the closing null.
  if (endpoint_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = "socket path too long (set TMPDIR to a shorter folder): " + endpoint_;
    return false;
  }
  return true;
}

void PrivateFolder::remove() {
  if (!endpoint_.empty()) {
    ::unlink(endpoint_.c_str());
    ::unlink((endpoint_ + ".lock").c_str());
  }
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  // Cleared so that a second call, such as the destructor's after an explicit remove(), does
  // nothing.
  folder_.clear();
  endpoint_.clear();
}

}  // namespace platform
