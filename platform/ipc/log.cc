#include "ipc/log.h"

#include <unistd.h>

#include <string>

#include "ipc/io.h"

namespace platform {

void logHostMessage(std::string_view message) {
  std::string line = "pelquin-host[" + std::to_string(::getpid()) + "]: ";
  line.append(message);
  line.push_back('\n');
  // A log line that cannot be written is dropped; there is nowhere to report it.
  (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform
