#include "base/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "base/number.h"
#include "base/system_call.h"
#include "base/unique_fd.h"

namespace platform {

bool parseProcStat(std::string_view text, ProcStat* stat) {
  const size_t close = text.rfind(')');
  // ") S 1": the state and the parent, each after one space.
  if (close == std::string_view::npos || text.size() < close + 4 || text[close + 1] != ' ' ||
      text[close + 3] != ' ') {
    return false;
  }
  const std::string_view rest = text.substr(close + 4);
  const std::string_view parent = rest.substr(0, rest.find(' '));
  uint64_t number = 0;
  if (!parseUnsigned(parent, INT32_MAX, &number)) return false;
  stat->state = text[close + 2];
  stat->parent = static_cast<pid_t>(number);
  return true;
}

bool readProcStat(const char* path, ProcStat* stat) {
  const UniqueFd fd(retryInterrupted([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return false;
  // The fields read come first, after a name of at most 16 bytes.
  char text[256];
  const ssize_t got = retryInterrupted([&] { return ::read(fd.get(), text, sizeof text); });
  return got > 0 && parseProcStat(std::string_view(text, static_cast<size_t>(got)), stat);
}

}  // namespace platform
