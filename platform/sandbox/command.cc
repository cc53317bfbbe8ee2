/*
 * Starts COMMAND through forkWithReport and execvp and learns from the report pipe whether the
 * exec happened. It also turns wait statuses into shell-style exit codes.
 */
#include "sandbox/command.h"

#include <sys/wait.h>
#include <unistd.h>

#include "base/system_call.h"
#include "ipc/io.h"
#include "sandbox/exit_status.h"
#include "sandbox/fork_with_report.h"

namespace platform {

pid_t startCommand(char** argv, const SandboxSignals& signals, int* failure, std::string* error) {
  // Carries errno from a failed exec; end of file means the exec happened.
  UniqueFd execError;
  const pid_t pid = forkWithReport(&execError, error);
  if (pid < 0) {
    *failure = EXIT_SANDBOX_FAILED;
    return -1;
  }
  if (pid == 0) {
    signals.restoreInChild();
    ::execvp(argv[0], argv);
    const int reason = errno;
    (void)writeAll(execError.get(), &reason, sizeof reason);  // the sandbox reports it
    ::_exit(EXIT_NOT_FOUND);
  }
  // Exactly sizeof(int) bytes means execvp failed and the child sent its errno; end of file with
  // nothing read means the exec closed the close-on-exec write end.
  const std::string report = readReport(execError.get(), sizeof(int));
  if (report.size() != sizeof(int)) return pid;
  int reason = 0;
  report.copy(reinterpret_cast<char*>(&reason), sizeof reason);
  (void)retryInterrupted([&] { return ::waitpid(pid, nullptr, 0); });
  // ENOENT, as for a name not on PATH, gives 127; any other errno, such as EACCES, gives 126.
  if (reason == ENOENT) {
    *failure = EXIT_NOT_FOUND;
    *error = std::string(argv[0]) + ": command not found";
  } else {
    *failure = EXIT_CANNOT_RUN;
    *error = std::string("cannot run ") + argv[0] + ": " + errnoText(reason);
  }
  return -1;
}

int exitStatusOf(int waitStatus) {
  // A child killed by signal 15 gives 128 + 15 = 143.
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return WEXITSTATUS(waitStatus);
}

}  // namespace platform
