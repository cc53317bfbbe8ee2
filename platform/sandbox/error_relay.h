// A child's standard error as the sandbox takes it: through a pipe that the
// sandbox reads, passed on to where it is to go, its last lines kept for the
// report of an early end.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "sandbox/last_lines.h"

namespace platform {

class ErrorRelay {
 public:
  // Makes the pipe. *writeEnd is for the child's standard error: blocking,
  // as a program expects its standard error to be, and close-on-exec here,
  // so that only the child's copy stays. The read end stays with the relay,
  // non-blocking, so that the sandbox never waits on a child that is quiet.
  // What is read goes on to `to`, which must outlive the relay. Null with a
  // one-line reason in *error when the pipe cannot be made.
  [[nodiscard]] static std::unique_ptr<ErrorRelay> open(int to, UniqueFd* writeEnd,
                                                        std::string* error);

  // Relays `from`, a non-blocking read end, to `to`.
  ErrorRelay(UniqueFd from, int to) : from_(std::move(from)), to_(to) {}
  ErrorRelay(const ErrorRelay&) = delete;
  ErrorRelay& operator=(const ErrorRelay&) = delete;

  // The read end, for poll(); -1 once the pipe is at its end.
  int fd() const { return from_.get(); }

  // Reads all that the pipe holds, without waiting, and passes it on. A
  // destination that cannot be written (its reader has gone) stops being
  // written; the lines are kept still.
  void pump();

  const LastLines& lastLines() const { return lastLines_; }

 private:
  UniqueFd from_;
  int to_;
  LastLines lastLines_;
};

}  // namespace platform
