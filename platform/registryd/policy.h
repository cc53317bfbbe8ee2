// The registration policy: who may register which names, and the shares of
// the daemon that each uid gets. Read from a small text file (the format is
// in docs/registryd.md and pelquin-registryd(8)); without one, a rule built
// in decides and the default shares apply.
//
// Only registration is governed: looking names up and listing them stay open
// to whoever reaches the socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/wire_format.h"
#include "platform/credentials.h"
#include "platform/limits.h"
#include "platform/string16.h"
#include "registryd/daemon_log.h"

namespace platform {

// What one uid may take of the daemon, and the totals. Per-user shares bind
// every uid but root's, which only the totals bind; the totals keep
// `reservedForRoot` connections and names for root.
struct Shares {
  // Connections one uid holds open. A uid at its share that connects again
  // has its own longest-idle connection closed to admit the new one.
  size_t connectionsPerUser = 256;
  // Names one uid holds, over all its connections.
  size_t namesPerUser = 1024;
  // Reply bytes waiting for the connections of one uid that do not read:
  // a listing is cut into smaller pages to fit, and a uid whose share is used
  // up gets STATUS_LIMIT_REACHED until its connections read.
  size_t queuedBytesPerUser = 4 * PARCEL_MAX_BYTES;
  // Totals, at most the compile-time caps REGISTRY_MAX_CONNECTIONS and
  // REGISTRY_MAX_NAMES.
  size_t connections = REGISTRY_MAX_CONNECTIONS;
  size_t names = REGISTRY_MAX_NAMES;
  size_t reservedForRoot = 64;
  // Log lines a minute that one uid's requests may cause.
  size_t logLinesPerMinute = DEFAULT_LOG_LINES_PER_UID_PER_MINUTE;
};

// "pid P uid U gid G" and the supplementary groups, for log lines.
std::string describe(const Credentials& peer);

class Policy {
 public:
  // No file: only root may register.
  Policy() = default;
  // No file: root and `daemonUid` (the daemon's own) may register, nobody
  // else. What a daemon started without a policy file enforces.
  static Policy builtIn(uid_t daemonUid);
  // No file: whoever reaches the socket may register. Only for a daemon whose
  // socket no other user can reach (the sandbox's, in a private folder).
  static Policy anyone();

  // Reads the policy at `path`. On failure returns false and sets *error to
  // "PATH:LINE: what is wrong" (or "PATH: why it cannot be read"). A file
  // that users other than root and ours could change, or replace by way of a
  // folder or link on the way to it (checkPath()), is refused: they could
  // give themselves any name.
  [[nodiscard]] static bool load(const std::string& path, Policy* out, std::string* error);
  // The same for text already read; `origin` names it in errors.
  [[nodiscard]] static bool parse(std::string_view text, const std::string& origin, Policy* out,
                                  std::string* error);

  // Whether `peer` may register `name`: the first rule that matches decides;
  // with rules and none matching, no. Without a file, the built-in rule.
  // *why says which rule decided, for the log.
  [[nodiscard]] bool mayRegister(const String16& name, const Credentials& peer,
                                 std::string* why) const;

  bool fromFile() const { return source_ == Source::FILE; }
  // The file's path, or what the built-in rule lets ("built in: only root
  // and uid 1000 may register"); never empty.
  std::string origin() const;
  size_t ruleCount() const { return rules_.size(); }
  const Shares& shares() const { return shares_; }

 private:
  enum class Who { ANYONE, USER, GROUP };
  struct Rule {
    bool allow = false;
    Who who = Who::ANYONE;
    uint32_t id = 0;
    // UTF-8; a prefix when `prefix`, else an exact name.
    std::string names;
    bool prefix = false;
    int line = 0;
  };

  [[nodiscard]] bool parseLine(const std::vector<std::string_view>& words, std::string* problem);

  enum class Source { BUILT_IN, ANYONE, FILE };
  Source source_ = Source::BUILT_IN;
  // Besides root, who may register under Source::BUILT_IN.
  uid_t daemonUid_ = 0;
  std::string origin_;
  int line_ = 0;
  std::vector<Rule> rules_;
  Shares shares_;
};

}  // namespace platform
