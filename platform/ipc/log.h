// One-line log messages of hosting processes, on standard error or to the
// service's own handler (platform/host_log.h).
#pragma once

#include <string_view>

#include "base/log_line.h"

namespace platform {

// Hands MESSAGE to the handler a service set, or else writes it to standard
// error in one write, so that lines from several threads never mix: as
// "<4>MESSAGE\n" when standard error is the journal, otherwise as
// "pelquin-host[PID]: MESSAGE\n". Never fails loudly.
void logHostMessage(std::string_view message, LogPriority priority = LogPriority::WARNING);

}  // namespace platform
