// One-line log messages of hosting processes, on standard error.
#pragma once

#include <string_view>

namespace platform {

// Writes "pelquin-host[PID]: MESSAGE\n" in one write, so that lines from
// several threads never mix. Never fails loudly.
void logHostMessage(std::string_view message);

}  // namespace platform
