#include "base/path_safety.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool writableByOthers(const struct stat& info, uid_t self) {
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return info.st_uid != 0 && info.st_uid != self && (info.st_mode & S_IWUSR) != 0;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

UniqueFd openForAppend(const std::string& path) {
  struct stat folder;
  if (::stat(folderOf(path).c_str(), &folder) < 0) return UniqueFd();
  const uid_t self = ::geteuid();
  const bool exposed = writableByOthers(folder, self);
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (exposed ? O_NOFOLLOW : 0), 0644));
  if (!fd.valid() || !exposed) return fd;
  struct stat file;
  if (::fstat(fd.get(), &file) < 0) return UniqueFd();
  if (file.st_uid != self && file.st_uid != 0) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

}  // namespace platform
