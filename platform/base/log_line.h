// One log line's form: the journal's priority prefix when standard error is
// the journal, the program's name before it otherwise.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The syslog priorities that the platform's log lines use.
enum class LogPriority { ERROR = 3, WARNING = 4, INFO = 6 };

// True when standard error is the journal's stream: its device and inode are
// the ones that systemd put in JOURNAL_STREAM ("DEVICE:INODE"). Looked at on
// each call; cheap (one fstat).
bool standardErrorIsJournal();

// "<6>MESSAGE\n" for the journal, which names the program itself, and
// "PROGRAM: MESSAGE\n" elsewhere.
std::string formatLogLine(LogPriority priority, std::string_view program, std::string_view message,
                          bool journal);

}  // namespace platform
