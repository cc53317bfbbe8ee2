// Checks for paths that the platform opens or creates in folders it does not
// own: whether a user other than the caller (and root) can change a folder,
// and opening a log file without following a link that such a user planted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

namespace platform {

// True when a user other than root and `self` can add or replace entries of
// the folder described by `info`: it is writable by its group or by all, or
// it belongs to such a user. The sticky bit is not considered here.
bool writableByOthers(const struct stat& info, uid_t self);

// The folder part of `path` ("." for a bare name, "/" for "/x").
std::string folderOf(const std::string& path);

// Opens `path` to append to it, creating it (0644 less the umask) when
// missing. In a folder that others can write, a symbolic link as the last
// component is refused (ELOOP), and so is an existing file of another user
// (EPERM): either could have been planted there to make us write elsewhere.
// Elsewhere links are followed, so that /dev/stderr and /dev/fd/N (a process
// substitution) work. Returns -1 with errno set on failure.
UniqueFd openForAppend(const std::string& path);

}  // namespace platform
