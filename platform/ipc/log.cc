#include "ipc/log.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "ipc/io.h"
#include "platform/host_log.h"

namespace platform {
namespace {

std::atomic<HostLogHandler> handler{nullptr};

}  // namespace

void setHostLogHandler(HostLogHandler newHandler) { handler.store(newHandler); }

void logHostMessage(std::string_view message, LogPriority priority) {
  if (HostLogHandler own = handler.load(); own != nullptr) {
    own(static_cast<int>(priority), message);
    return;
  }
  const std::string program = "pelquin-host[" + std::to_string(::getpid()) + "]";
  const std::string line = formatLogLine(priority, program, message, standardErrorIsJournal());
  // A log line that cannot be written is dropped; there is nowhere to report it.
  (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform
