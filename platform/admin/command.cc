#include "command.h"

#include <cstdio>

namespace platform {

void reportError(const char* text) {
  std::fputs("pelquinctl: ", stderr);
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
}

}  // namespace platform
