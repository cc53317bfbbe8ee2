/*
 * Reads, checks and applies the registration policy. load() makes sure that only root and the
 * effective uid could change the file or anything on the way to it, reads it with a size cap and
 * hands the text to parse(). parse() cuts the text into lines, drops '#' comments, splits words
 * and gives each nonempty line to parseLine(), which either sets a Shares field through the
 * SHARE_KEYS table or appends an allow or deny rule. mayRegister() then walks the rules in file
 * order, and the first one whose name and peer both match decides. Policies from builtIn() or
 * anyone() have no rules and decide by uid alone.
 */
#include "registryd/policy.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/number.h"
#include "base/path_safety.h"
#include "base/system_call.h"
#include "base/unique_fd.h"
#include "platform/string8.h"

namespace platform {
namespace {

// A policy is a page or two of text; a bigger file is a mistake.
constexpr size_t POLICY_MAX_BYTES = 1 << 20;

// Splits on spaces and tabs only and skips runs of them, so "\tallow  user 1000" gives "allow",
// "user", "1000"; any other character, '\r' included, stays part of a word.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// A user or group by number, or by name through the system's databases.
[[nodiscard]] bool resolveId(bool group, std::string_view text, uint32_t* id,
                             std::string* problem) {
  uint64_t number = 0;
  // A number up to UINT32_MAX - 1 is taken as the id as it stands, with no database lookup, so an
  // id without an entry is accepted; any other text is looked up as a name.
  if (parseUnsigned(text, UINT32_MAX - 1, &number)) {
    *id = static_cast<uint32_t>(number);
    return true;
  }
  const std::string name(text);
  // The reentrant lookups need caller storage; an entry that does not fit makes the lookup fail,
  // and it is then reported as not existing, with the lookup's error in parentheses.
  std::vector<char> buffer(16384);
  int error = 0;
  if (group) {
    struct group entry, *found = nullptr;
    error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found != nullptr) *id = found->gr_gid;
    if (found != nullptr) return true;
  } else {
    struct passwd entry, *found = nullptr;
    error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found != nullptr) *id = found->pw_uid;
    if (found != nullptr) return true;
  }
  *problem = std::string(group ? "group '" : "user '") + name + "' does not exist" +
             (error != 0 ? " (" + errnoText(error) + ")" : "");
  return false;
}

// Ties a keyword to a Shares member through a pointer to member, with its inclusive range, so
// parseLine() handles every key with one code path.
struct ShareKey {
  const char* word;
  size_t Shares::*field;
  uint64_t min;
  uint64_t max;
};

constexpr ShareKey SHARE_KEYS[] = {
    {"connections-per-user", &Shares::connectionsPerUser, 1, REGISTRY_MAX_CONNECTIONS},
    {"names-per-user", &Shares::namesPerUser, 0, REGISTRY_MAX_NAMES},
    {"queued-bytes-per-user", &Shares::queuedBytesPerUser, 4096, uint64_t{1} << 32},
    {"connections", &Shares::connections, 1, REGISTRY_MAX_CONNECTIONS},
    {"names", &Shares::names, 1, REGISTRY_MAX_NAMES},
    {"reserved-for-root", &Shares::reservedForRoot, 0, REGISTRY_MAX_NAMES},
    {"log-lines-per-minute", &Shares::logLinesPerMinute, 0, 100000},
};

}  // namespace

std::string describe(const Credentials& peer) {
  std::string text = "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) +
                     " gid " + std::to_string(peer.gid);
  if (!peer.groups.empty()) {
    text += " groups ";
    // Lists at most eight groups and then ",...", so one peer cannot make a log line arbitrarily
    // long; ten groups print the first eight.
    for (size_t i = 0; i < peer.groups.size() && i < 8; ++i) {
      text += (i > 0 ? "," : "") + std::to_string(peer.groups[i]);
    }
    if (peer.groups.size() > 8) text += ",...";
  }
  return text;
}

Policy Policy::builtIn(uid_t daemonUid) {
  Policy policy;
  policy.daemonUid_ = daemonUid;
  return policy;
}

Policy Policy::anyone() {
  Policy policy;
  policy.source_ = Source::ANYONE;
  return policy;
}

std::string Policy::origin() const {
  switch (source_) {
    case Source::FILE:
      return origin_;
    case Source::ANYONE:
      return "built in: anyone who reaches the socket may register";
    case Source::BUILT_IN:
      break;
  }
  // A daemon running as root names only root, since daemonUid_ would repeat it.
  return daemonUid_ == 0
             ? "built in: only root may register"
             : "built in: only root and uid " + std::to_string(daemonUid_) + " may register";
}

bool Policy::load(const std::string& path, Policy* out, std::string* error) {
  // Files and folders owned by this effective uid are trusted along with root's.
  const uid_t self = ::geteuid();
  // Whoever could change the file, or swap it or a folder or link on the way
  // to it, could give themselves any name. Links are followed (the file is
  // the administrator's, named on the command line, and may well be a link
  // into a package's folder), and checked with the folders they lead to.
  std::optional<struct stat> checked;
  std::string why;
  // Anything but SAFE refuses; only UNSAFE adds the clause about replacing the policy, since it is
  // the case where another user could act.
  const PathTrust trust = checkPath(path, self, PathWalk{.followLastLink = true}, &why, &checked);
  if (trust != PathTrust::SAFE) {
    *error =
        path + ": " + why + (trust == PathTrust::UNSAFE ? ", who could replace the policy" : "");
    return false;
  }
  // The file is opened after the path check, and the fstat() below compares the open file's device
  // and inode with what checkPath() saw, which catches a swap between check and open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  struct stat info;
  if (fd.valid() && ::fstat(fd.get(), &info) == 0) {
    if (writableByOthers(info, self)) {
      *error = path + ": users other than root and uid " + std::to_string(self) +
               " can change it (mode " + std::to_string((info.st_mode >> 6) & 7) +
               std::to_string((info.st_mode >> 3) & 7) + std::to_string(info.st_mode & 7) +
               ", owner uid " + std::to_string(info.st_uid) + ")";
      return false;
    }
    // Only root and we can change the way to it, so this is one of us
    // replacing the file right now.
    if (!checked || checked->st_dev != info.st_dev || checked->st_ino != info.st_ino) {
      *error = path + ": it was replaced while it was being checked";
      return false;
    }
  }
  if (fd.valid()) {
    char chunk[4096];
    for (;;) {
      // Reads 4096-byte chunks and retries reads that a signal interrupts. Zero ends the file; a
      // negative result closes `fd`, so the check below reports the read's errno.
      const ssize_t got = retryInterrupted([&] { return ::read(fd.get(), chunk, sizeof(chunk)); });
      if (got <= 0) {
        if (got < 0) fd.reset();
        break;
      }
      text.append(chunk, static_cast<size_t>(got));
      // The cap is checked after each chunk, so a file of exactly POLICY_MAX_BYTES is taken and
      // the text grows at most one chunk past the cap before the refusal.
      if (text.size() > POLICY_MAX_BYTES) {
        *error = path + ": larger than " + std::to_string(POLICY_MAX_BYTES) + " bytes";
        return false;
      }
    }
  }
  // Reached both when open() failed and when a read did; errno still holds that call's error.
  if (!fd.valid()) {
    *error = path + ": cannot read it: " + errnoText(errno);
    return false;
  }
  return parse(text, path, out, error);
}

bool Policy::parse(std::string_view text, const std::string& origin, Policy* out,
                   std::string* error) {
  Policy policy;
  policy.source_ = Source::FILE;
  policy.origin_ = origin;
  size_t at = 0;
  // `<=` makes the text after the last newline a line even without a trailing newline. A final
  // '\n' adds one empty line, which is skipped. line_ counts blank and comment lines too, so error
  // numbers match the file.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    ++policy.line_;
    at = end + 1;
    // Everything from the first '#' on is a comment, so a name in a rule cannot contain '#'.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> words = splitWords(line);
    std::string problem;
    if (!words.empty() && !policy.parseLine(words, &problem)) {
      *error = origin + ":" + std::to_string(policy.line_) + ": " + problem;
      return false;
    }
  }
  const Shares& s = policy.shares_;
  // Checked once the whole file is read, since share lines may come in any order; "share
  // connections 10" with "share reserved-for-root 10" is refused.
  if (s.reservedForRoot >= s.connections || s.reservedForRoot >= s.names) {
    *error = origin + ": reserved-for-root (" + std::to_string(s.reservedForRoot) +
             ") must be below both connections and names";
    return false;
  }
  *out = std::move(policy);
  return true;
}

bool Policy::parseLine(const std::vector<std::string_view>& words, std::string* problem) {
  if (words[0] == "share") {
    const ShareKey* key = nullptr;
    // The loop has no break, but the keywords are distinct, so at most one entry matches.
    for (const ShareKey& candidate : SHARE_KEYS) {
      if (words.size() > 1 && words[1] == candidate.word) key = &candidate;
    }
    if (key == nullptr || words.size() != 3) {
      *problem =
          "expected 'share KEY NUMBER' with KEY one of connections-per-user, "
          "names-per-user, queued-bytes-per-user, connections, names, reserved-for-root, "
          "log-lines-per-minute";
      return false;
    }
    uint64_t value = 0;
    // parseUnsigned() enforces the maximum and the test after it the minimum; "share
    // queued-bytes-per-user 1000" fails the 4096 floor.
    if (!parseUnsigned(words[2], key->max, &value) || value < key->min) {
      *problem = std::string("share ") + key->word + " wants a number from " +
                 std::to_string(key->min) + " to " + std::to_string(key->max) + ", not '" +
                 std::string(words[2]) + "'";
      return false;
    }
    shares_.*(key->field) = static_cast<size_t>(value);
    return true;
  }
  if (words[0] != "allow" && words[0] != "deny") {
    *problem = "unknown word '" + std::string(words[0]) + "' (expected allow, deny or share)";
    return false;
  }
  Rule rule;
  rule.allow = words[0] == "allow";
  rule.line = line_;
  // Index of the name word: 2 after "anyone", 3 after "user X" or "group X".
  size_t namesAt = 2;
  // "allow anyone" with nothing after it passes here and is refused below as naming no service
  // names.
  if (words.size() >= 2 && words[1] == "anyone") {
    rule.who = Who::ANYONE;
  } else if (words.size() >= 3 && (words[1] == "user" || words[1] == "group")) {
    rule.who = words[1] == "user" ? Who::USER : Who::GROUP;
    if (!resolveId(rule.who == Who::GROUP, words[2], &rule.id, problem)) return false;
    namesAt = 3;
  } else {
    *problem = "expected '" + std::string(words[0]) +
               " user USER NAMES', 'group GROUP NAMES' or 'anyone NAMES'";
    return false;
  }
  if (words.size() != namesAt + 1) {
    *problem = words.size() <= namesAt ? "the rule names no service names"
                                       : "one rule takes one name or prefix; '" +
                                             std::string(words[namesAt + 1]) + "' is one too many";
    return false;
  }
  std::string_view names = words[namesAt];
  const size_t star = names.find('*');
  // Only a trailing '*' is allowed: "vendor.*" keeps the prefix "vendor.", a lone "*" keeps an
  // empty prefix that matches every name, and "vendor*.x" is refused.
  if (star != std::string_view::npos && star + 1 != names.size()) {
    *problem = "'*' may only end a prefix, as in 'vendor.*': '" + std::string(names) + "'";
    return false;
  }
  rule.prefix = star != std::string_view::npos;
  rule.names.assign(rule.prefix ? names.substr(0, star) : names);
  rules_.push_back(std::move(rule));
  return true;
}

bool Policy::mayRegister(const String16& name, const Credentials& peer, std::string* why) const {
  // Without a file, *why is the built-in description and the rules are not consulted: ANYONE
  // allows every peer, BUILT_IN only uid 0 and daemonUid_.
  if (source_ != Source::FILE) {
    *why = origin();
    return source_ == Source::ANYONE || peer.uid == 0 || peer.uid == daemonUid_;
  }
  // Rules hold UTF-8, so the name is converted once before the walk.
  const String8 utf8 = String8::fromUtf16(name);
  const std::string_view text = utf8.view();
  for (const Rule& rule : rules_) {
    const bool nameMatches =
        rule.prefix ? text.substr(0, rule.names.size()) == rule.names : text == rule.names;
    if (!nameMatches) continue;
    bool whoMatches = rule.who == Who::ANYONE;
    if (rule.who == Who::USER) whoMatches = peer.uid == rule.id;
    if (rule.who == Who::GROUP) {
      // A group rule matches the primary gid or any supplementary group.
      whoMatches = peer.gid == rule.id ||
                   std::find(peer.groups.begin(), peer.groups.end(), rule.id) != peer.groups.end();
    }
    if (!whoMatches) continue;
    *why = origin_ + ":" + std::to_string(rule.line);
    return rule.allow;
  }
  *why = "no rule of " + origin_ + " allows it";
  return false;
}

}  // namespace platform
