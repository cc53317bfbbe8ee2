// The sandbox's own folder, and the service manager's socket in it.
#pragma once

#include <string>

namespace platform {

// A fresh folder under $TMPDIR (or /tmp), mode 0700 so that only this user
// reaches the socket in it. Its path is absolute, so that the endpoint still
// holds for a COMMAND that changes its working folder.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder() { remove(); }

  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Makes the folder. False with a one-line reason in *error when it cannot
  // be made, or when the socket's path in it would not fit a socket address
  // (the folder is then made, and goes with remove()).
  [[nodiscard]] bool create(std::string* error);

  // The service manager's socket path in the folder.
  const std::string& endpoint() const { return endpoint_; }

  // Removes the socket, its lock and the folder. For after the service
  // manager has gone: it removes its socket when it stops cleanly, not when
  // killed, and never its lock; everything in the folder was the sandbox's
  // own. Safe to call more than once.
  void remove();

 private:
  std::string folder_;
  std::string endpoint_;
};

}  // namespace platform
