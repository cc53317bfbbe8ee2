/*
 * For each command, opens an error relay, forks and watches the child. The child dies with the
 * sandbox, restores the signal state, takes /dev/null, the helpers' output and the relay's write
 * end as its streams, and execs sh -c.
 */
#include "sandbox/run_commands.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>

#include "base/system_call.h"
#include "sandbox/exit_status.h"

namespace platform {

bool startRunCommands(const std::vector<std::string>& commands, const HelperSetup& setup,
                      const SandboxSignals& signals, ChildEvents* events, SandboxChildren* children,
                      std::string* error) {
  for (const std::string& command : commands) {
    UniqueFd errorsEnd;
    std::unique_ptr<ErrorRelay> relay = ErrorRelay::open(setup.runErrorsTo(), &errorsEnd, error);
    if (relay == nullptr) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
      *error = "cannot fork: " + errnoText(errno);
      return false;
    }
    if (pid == 0) {
      // SIGTERM rather than the helpers' SIGKILL: the user's service may
      // want to clean up.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // A sandbox that died before the prctl would send no death signal; the child then has a
      // different parent and gives up.
      if (::getppid() != setup.sandboxPid) ::_exit(EXIT_SANDBOX_FAILED);
      signals.restoreInChild();
      if (::dup2(setup.input.get(), STDIN_FILENO) < 0 ||
          ::dup2(setup.output.get(), STDOUT_FILENO) < 0 ||
          ::dup2(errorsEnd.get(), STDERR_FILENO) < 0) {
        ::_exit(EXIT_SANDBOX_FAILED);
      }
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(EXIT_CANNOT_RUN);
    }
    // Without this, the sandbox itself would keep the relay's write end open.
    errorsEnd.reset();
    // false: a --run command that exits with status 0 is not reported by endedEarly().
    children->watched.emplace_back("the --run command '" + command + "'", pid, false,
                                   events->add(std::move(relay)));
  }
  return true;
}

}  // namespace platform
