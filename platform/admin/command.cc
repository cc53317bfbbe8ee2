#include "command.h"

#include <cstdio>
#include <string>

#include "platform/status.h"

namespace platform {

void reportError(const char* text) {
  std::fputs("pelquinctl: ", stderr);
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
}

int refuseArgument(const char* word, const char* command) {
  reportError((std::string(word[0] == '-' ? "unknown option '" : "unexpected argument '") + word +
               "' for " + command)
                  .c_str());
  return EXIT_USAGE_ERROR;
}

std::string statusText(int32_t status) {
  return std::string(statusName(status)) + " (" + std::to_string(status) + ")";
}

int reportFailedAdminRequest(const std::string& what, int32_t status) {
  reportError((what + ": " + statusText(status) +
               (status == STATUS_PERMISSION_DENIED ? "; only root and the daemon's user may" : ""))
                  .c_str());
  return EXIT_REQUEST_FAILED;
}

}  // namespace platform
