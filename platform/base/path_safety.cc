/*
 * Walks a path the way the kernel resolves it, one name at a time from "/", keeping a stack of
 * pending names whose back is the next one to look up. A link's target is pushed in place of the
 * link, so the target's folders get the same checks as any other. Before each lookup,
 * folderFault() tests the current folder's stat with the owner and mode rules that
 * writableByOthers() also uses. openForAppend() applies those rules only to the file's own folder
 * and uses the result to decide whether to refuse links and other users' files.
 */
#include "base/path_safety.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "base/system_call.h"

namespace platform {
namespace {

// Links that one walk follows before it gives up, as the kernel does.
constexpr int MAX_LINKS = 40;

std::string octal(mode_t mode) {
  char text[8];
  // Masking to 07777 keeps the setuid, setgid and sticky bits, so /tmp reads "1777"; at most four
  // digits, which fit the buffer.
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool trustedOwner(const struct stat& info, uid_t self) {
  return info.st_uid == 0 || info.st_uid == self;
}

// Why others could change the entries of `folder`, or "" when they cannot.
// `final`: the folder holds the walk's last name, so stickiness does not help.
std::string folderFault(const std::string& folder, const struct stat& info, bool final,
                        uid_t self) {
  const bool sticky = (info.st_mode & S_ISVTX) != 0;
  // Accepted when nobody else can write, or when it is an intermediate, sticky folder of root or
  // self. For example, /tmp (01777, uid 0) is fine on the way but is reported as "its folder /tmp"
  // when it holds the last name.
  if (!writableByOthers(info, self) || (!final && sticky && trustedOwner(info, self))) return {};
  return std::string(final    ? "its folder "
                     : sticky ? "the folder "
                              : "the non-sticky folder ") +
         folder + " (mode " + octal(info.st_mode) + ", owner uid " + std::to_string(info.st_uid) +
         ") can be written by users other than root and uid " + std::to_string(self);
}

// Pushes the names of `path` so that the first one is at the back of
// `pending`, ahead of what was there; "." and empty names are left out.
void pushNames(const std::string& path, std::vector<std::string>* pending) {
  std::vector<std::string> names;
  // Going up to path.size() handles the last name. For "a//./b", the names are a and b, and
  // reversing leaves "a" at the back.
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at && path.compare(at, slash - at, ".") != 0) {
      names.push_back(path.substr(at, slash - at));
    }
    at = slash + 1;
  }
  pending->insert(pending->end(), names.rbegin(), names.rend());
}

[[nodiscard]] PathTrust failed(const std::string& what, int error, std::string* why) {
  *why = what + ": " + errnoText(error);
  return PathTrust::FAILED;
}

}  // namespace

bool writableByOthers(const struct stat& info, uid_t self) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !trustedOwner(info, self);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

PathTrust checkPath(const std::string& path, uid_t self, const PathWalk& how, std::string* why,
                    std::optional<struct stat>* last) {
  // Cleared first, so that any early return leaves no stale result.
  if (last != nullptr) last->reset();
  std::vector<std::string> pending;
  pushNames(path, &pending);
  // An empty path counts as relative. The working folder's names go to the back, so they are
  // walked before the path's own.
  if (path.empty() || path[0] != '/') {
    char working[PATH_MAX];
    if (::getcwd(working, sizeof(working)) == nullptr) {
      return failed("cannot find the working folder", errno, why);
    }
    pushNames(working, &pending);
  }
  std::string folder = "/";
  struct stat folderInfo;
  // The walk starts in "/", so root's own stat must be checked before the first lookup.
  if (::stat("/", &folderInfo) < 0) return failed("cannot check /", errno, why);
  for (int links = 0; !pending.empty();) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      // `folder` holds no link, so its parent is what ".." names.
      folder = folderOf(folder);
      if (::stat(folder.c_str(), &folderInfo) < 0)
        return failed("cannot check " + folder, errno, why);
      continue;
    }
    // Last only when nothing is pending, including any names from a link target.
    const bool final = pending.empty();
    if (std::string fault = folderFault(folder, folderInfo, final, self); !fault.empty()) {
      *why = std::move(fault);
      return PathTrust::UNSAFE;
    }
    // Without followLastLink, the last name is never lstat'd, so *last stays empty.
    if (final && !how.followLastLink) return PathTrust::SAFE;
    const std::string entry = (folder == "/" ? "" : folder) + "/" + name;
    struct stat info;
    if (::lstat(entry.c_str(), &info) < 0) {
      if (errno != ENOENT) return failed("cannot check " + entry, errno, why);
      // A missing name ends the walk, so the names after it are never checked.
      if (final || !how.createFolders) return PathTrust::SAFE;
      // EEXIST covers a folder made meanwhile; the lstat after it sends whatever is there through
      // the link and folder checks below.
      if (::mkdir(entry.c_str(), 0755) < 0 && errno != EEXIST) {
        return failed("cannot create " + entry, errno, why);
      }
      if (::lstat(entry.c_str(), &info) < 0) return failed("cannot check " + entry, errno, why);
    }
    if (S_ISLNK(info.st_mode)) {
      if (!trustedOwner(info, self)) {
        *why = "the link " + entry + " (owner uid " + std::to_string(info.st_uid) +
               ") belongs to a user other than root and uid " + std::to_string(self);
        return PathTrust::UNSAFE;
      }
      // Counts links across the whole walk, so the 41st fails with ELOOP.
      if (++links > MAX_LINKS) return failed("cannot follow " + path, ELOOP, why);
      char target[PATH_MAX];
      const ssize_t size = ::readlink(entry.c_str(), target, sizeof(target));
      if (size < 0) return failed("cannot read the link " + entry, errno, why);
      // readlink() neither terminates nor reports truncation, so a full buffer is treated as a
      // target that is too long.
      if (static_cast<size_t>(size) == sizeof(target)) {
        return failed("cannot read the link " + entry, ENAMETOOLONG, why);
      }
      const std::string leadsTo(target, static_cast<size_t>(size));
      // An absolute target restarts from "/"; a relative one resolves in the link's own folder,
      // which `folder` still holds.
      if (!leadsTo.empty() && leadsTo[0] == '/') {
        folder = "/";
        if (::stat("/", &folderInfo) < 0) return failed("cannot check /", errno, why);
      }
      pushNames(leadsTo, &pending);
      continue;
    }
    if (final) {
      if (last != nullptr) *last = info;
      return PathTrust::SAFE;
    }
    // A non-folder in the middle cannot hold further names.
    if (!S_ISDIR(info.st_mode)) return failed("cannot check " + entry, ENOTDIR, why);
    folder = entry;
    folderInfo = info;
  }
  // The path named a folder ("/", or one ending in "..").
  if (last != nullptr && how.followLastLink) *last = folderInfo;
  return PathTrust::SAFE;
}

UniqueFd openForAppend(const std::string& path) {
  struct stat folder;
  // Without the folder's stat, the fd returned is invalid and errno is the one stat set.
  if (::stat(folderOf(path).c_str(), &folder) < 0) return UniqueFd();
  const uid_t self = ::geteuid();
  const bool exposed = writableByOthers(folder, self);
  // With O_NOFOLLOW, a link as the last name makes open fail with ELOOP; in a folder others cannot
  // write, links are followed.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (exposed ? O_NOFOLLOW : 0), 0644));
  if (!fd.valid() || !exposed) return fd;
  struct stat file;
  if (::fstat(fd.get(), &file) < 0) return UniqueFd();
  // A file owned by another user in an exposed folder is refused with EPERM.
  if (file.st_uid != self && file.st_uid != 0) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

}  // namespace platform
