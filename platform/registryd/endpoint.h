// The daemon's endpoint: the listening socket and its file. Either made here
// (folders checked, a lock taken beside it, the socket created with its mode)
// or handed over by socket activation, in which case its file is left alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"
#include "registryd/daemon_log.h"

namespace platform {

class Endpoint {
 public:
  explicit Endpoint(DaemonLog* log) : log_(*log) {}
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  // Listens on the socket file `path`, made with permissions `mode` (its
  // permission bits) as it is created: there is no moment in which it has
  // others, and it is never changed by path afterwards. Refuses, with a
  // message in *failure:
  //   - a folder on the way that a user other than root and ours can write,
  //     when it is the socket's own folder or is not sticky, and a link on
  //     the way that such a user owns (checkPath(), base/path_safety.h);
  //   - a second daemon: the lock PATH.lock, which is never removed, is held
  //     for as long as this object lives;
  //   - a live socket at `path` (a daemon under socket activation, say) and a
  //     file that is not a socket. A socket that nobody listens on is
  //     replaced.
  // Missing folders are created 0755.
  [[nodiscard]] bool create(const std::string& path, mode_t mode, std::string* failure);

  // Serves `fd`, a listening socket that socket activation handed over; owns
  // it from the call on.
  [[nodiscard]] bool adopt(int fd, std::string* failure);

  int listener() const { return listener_.get(); }
  // For the log: the socket's path and how it came to be.
  const std::string& name() const { return name_; }
  const std::string& origin() const { return origin_; }

  // Closes the listener and removes the socket file when it is still the one
  // made here (another daemon may have replaced it). Also done on
  // destruction.
  void close();

 private:
  [[nodiscard]] bool checkFolders(const std::string& path, std::string* failure);
  [[nodiscard]] bool takeLock(const std::string& path, std::string* failure);
  [[nodiscard]] bool clearStaleSocket(const std::string& path, std::string* failure);

  DaemonLog& log_;
  UniqueFd listener_;
  UniqueFd lock_;
  std::string name_;
  std::string origin_;
  // The socket file made here, to remove only that one.
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool own_ = false;
};

}  // namespace platform
