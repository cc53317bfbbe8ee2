/*
 * Creates the standard-error pipe for a child and drains its non-blocking read end. The bytes it
 * reads go on to a destination and are also kept in LastLines.
 */
#include "sandbox/error_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/system_call.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace platform {

std::unique_ptr<ErrorRelay> ErrorRelay::open(int to, UniqueFd* writeEnd, std::string* error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    *error = "cannot create a pipe: " + errnoText(errno);
    return nullptr;
  }
  UniqueFd readEnd(ends[0]);
  writeEnd->reset(ends[1]);
  // The two ends are separate open files, so this leaves the child's end
  // blocking.
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    *error = "cannot create a pipe: " + errnoText(errno);
    // Closing the write end on failure leaves the caller with no half-made pipe.
    writeEnd->reset();
    return nullptr;
  }
  return std::make_unique<ErrorRelay>(std::move(readEnd), to);
}

void ErrorRelay::pump() {
  char buffer[4096];
  while (from_.valid()) {
    const ssize_t got =
        retryInterrupted([&] { return ::read(from_.get(), buffer, sizeof buffer); });
    // EAGAIN means the pipe is empty for now; the read end stays open for the next pump.
    if (got < 0 && errno == EAGAIN) return;
    // Zero is end of file, once every writer has closed; any other error also closes the read end,
    // so fd() becomes -1 and poll skips it.
    if (got <= 0) {
      from_.reset();
      return;
    }
    lastLines_.append(buffer, static_cast<size_t>(got));
    if (to_ >= 0 && writeAll(to_, buffer, static_cast<size_t>(got)) != STATUS_OK) to_ = -1;
  }
}

}  // namespace platform
