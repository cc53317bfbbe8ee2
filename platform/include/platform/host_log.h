// Where the hosting library's log lines go.
#pragma once

#include <string_view>

#include "platform/export.h"

namespace platform {

// The syslog priority of a line (3 error, 4 warning, 6 information) and its
// text, without a program name or a newline.
using HostLogHandler = void (*)(int priority, std::string_view message);

// Sends the hosting library's log lines to `handler` instead of standard
// error; nullptr restores standard error. The handler runs on whichever
// thread logs (a hosting thread, often several at once), so it must be
// thread-safe and must not block for long; it must not call back into the
// library. Safe to call at any time from any thread.
PELQUIN_PLATFORM_API void setHostLogHandler(HostLogHandler handler);

}  // namespace platform
