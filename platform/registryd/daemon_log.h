// The daemon's log: one line per event on standard error, in the journal's
// form when standard error is the journal (base/log_line.h), bounded in
// length always and in rate for the lines that a peer's requests cause.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/log_line.h"
#include "ipc/uid_log_rate.h"
#include "platform/string16.h"

namespace platform {

// A log line is cut to this many bytes of message, so that no request can
// make one line long.
inline constexpr size_t LOG_LINE_MAX_BYTES = 512;
// Lines per minute that one uid's requests may cause (refusals, drops), with
// a burst of as many; the rest are counted and the count logged later.
inline constexpr size_t DEFAULT_LOG_LINES_PER_UID_PER_MINUTE = 120;

class DaemonLog {
 public:
  DaemonLog();

  void error(std::string_view message) { write(LogPriority::ERROR, message); }
  void warning(std::string_view message) { write(LogPriority::WARNING, message); }
  void info(std::string_view message) { write(LogPriority::INFO, message); }

  // A line caused by a request of `uid`: dropped once the uid has used its
  // lines of the last minute, and counted in a later line. Root's lines are
  // never dropped.
  void forUid(uid_t uid, LogPriority priority, std::string_view message);

  // Lines per minute for each uid, from the policy; 0 silences them.
  void setLinesPerUidPerMinute(size_t lines) { rate_.setLinesPerMinute(lines); }

 private:
  void write(LogPriority priority, std::string_view message);

  bool journal_;
  UidLogRate rate_{DEFAULT_LOG_LINES_PER_UID_PER_MINUTE};
};

// The longest start of `text` that is at most `maxBytes` long and ends
// between two UTF-8 characters, so that text cut to a bound never ends in
// half of one.
std::string_view cutBetweenCharacters(std::string_view text, size_t maxBytes);

// A name for a log line: UTF-8 in quotes, with control characters (C0, DEL
// and the C1 range U+0080..U+009F, which some terminals act on), quotes and
// backslashes as \xNN escapes of their bytes, and the characters that
// reorder or break text (platform/text_escape.h) as \uXXXX; a long name is
// cut after 64 bytes with "...".
std::string quoted(const String16& name);

}  // namespace platform
