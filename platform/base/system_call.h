// System calls as the platform makes them: the one place that retries a call
// that a signal interrupted, and the one text for an errno value.
#pragma once

#include <errno.h>

#include <string>

namespace platform {

// Runs `call` again for as long as it fails with EINTR, and returns what it
// returned last. Nothing else in the platform retries EINTR. A call that
// waits with a timeout computes the time left inside `call`, so that a
// retry does not wait afresh. Never for close(): on Linux the descriptor is
// gone even when close() reports EINTR (base/unique_fd.h).
template <typename Call>
[[nodiscard]] auto retryInterrupted(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// strerror(error) as a string, for log lines and messages.
[[nodiscard]] std::string errnoText(int error);

}  // namespace platform
