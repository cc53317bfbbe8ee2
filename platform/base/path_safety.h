// Checks for paths that the platform opens or creates in folders it does not
// own: whether a user other than the caller (and root) can change a folder or
// what a path leads to, and opening a log file without following a link that
// such a user planted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace platform {

// True when a user other than root and `self` can change what `info`
// describes (for a folder: add, remove or replace its entries): it is
// writable by its group or by all, or it belongs to such a user, who may
// change its mode at will. The sticky bit is not considered here.
[[nodiscard]] bool writableByOthers(const struct stat& info, uid_t self);

// The folder part of `path` ("." for a bare name, "/" for "/x").
std::string folderOf(const std::string& path);

// How checkPath() walks a path.
struct PathWalk {
  // Make missing folders on the way (0755 less the umask), for a file about
  // to be created there.
  bool createFolders = false;
  // When the last component is a link, follow it and check the folders of
  // what it leads to as well; otherwise the last component is not looked at.
  bool followLastLink = false;
};

enum class PathTrust { SAFE, UNSAFE, FAILED };

// Whether only root and `self` can change where `path` leads. The path is
// walked from "/" (a relative one from the working folder), resolving each
// link on the way, so that every folder in which one of its names is looked
// up is checked, those of every link's target included:
//   - each such folder belongs to root or `self`, and neither its group nor
//     others may write it; but a folder above the last one that others may
//     write is accepted when it is sticky (others may add entries there but
//     not replace ours, as in /tmp). The last folder, which holds the final
//     name, gets no such exception: others could put their own file there
//     under any name that is not taken yet, or would be after a removal.
//   - each link on the way belongs to root or `self`: in a sticky folder its
//     owner could replace it.
// A missing name ends the walk as SAFE (nothing is there to follow; a later
// open fails), unless `how.createFolders` makes it.
//
// Returns SAFE, and the last component's lstat (after following it with
// `how.followLastLink`) in *last when it exists and `last` is not null;
// UNSAFE with *why naming the folder or link at fault ("its folder /srv (mode
// 0777, owner uid 0) can be written by users other than root and uid 0");
// FAILED with *why saying what could not be made or checked and why.
[[nodiscard]] PathTrust checkPath(const std::string& path, uid_t self, const PathWalk& how,
                                  std::string* why, std::optional<struct stat>* last = nullptr);

// Opens `path` to append to it, creating it (0644 less the umask) when
// missing. In a folder that others can write, a symbolic link as the last
// component is refused (ELOOP), and so is an existing file of another user
// (EPERM): either could have been planted there to make us write elsewhere.
// Elsewhere links are followed, so that /dev/stderr and /dev/fd/N (a process
// substitution) work. Returns -1 with errno set on failure.
[[nodiscard]] UniqueFd openForAppend(const std::string& path);

}  // namespace platform
