/*
 * Helpers that pelquinctl commands share: each failure goes out through reportError as one
 * "pelquinctl: " line, and the helpers return the matching exit status so a command can return
 * their result directly.
 */
#include "command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/status.h"

namespace platform {

void reportError(const char* text) {
  std::fputs("pelquinctl: ", stderr);
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
}

int writeOutput(const std::string& text, const std::string& what) {
  // The flush brings out write errors that buffering would otherwise hide until exit; errno then
  // comes from the fwrite or fflush that failed.
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return EXIT_OK;
  }
  reportError(
      ("cannot write" + (what.empty() ? "" : " " + what) + ": " + std::strerror(errno)).c_str());
  return EXIT_WRITE_FAILED;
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
  // The hint about who may ask is added only for STATUS_PERMISSION_DENIED.
  reportError((what + ": " + statusText(status) +
               (status == STATUS_PERMISSION_DENIED ? "; only root and the daemon's user may" : ""))
                  .c_str());
  return EXIT_REQUEST_FAILED;
}

}  // namespace platform
