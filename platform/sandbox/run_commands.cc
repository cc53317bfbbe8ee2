#include "sandbox/run_commands.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "base/system_call.h"
#include "sandbox/exit_status.h"

namespace platform {

bool startRunCommands(const std::vector<std::string>& commands, const HelperSetup& setup,
                      const SandboxSignals& signals, std::string* error) {
  for (const std::string& command : commands) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      *error = "cannot fork: " + errnoText(errno);
      return false;
    }
    if (pid == 0) {
      // SIGTERM rather than the helpers' SIGKILL: the user's service may
      // want to clean up.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != setup.sandboxPid) ::_exit(EXIT_SANDBOX_FAILED);
      signals.restoreInChild();
      if (::dup2(setup.input.get(), STDIN_FILENO) < 0 ||
          ::dup2(setup.output.get(), STDOUT_FILENO) < 0 ||
          ::dup2(setup.output.get(), STDERR_FILENO) < 0) {
        ::_exit(EXIT_SANDBOX_FAILED);
      }
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(EXIT_CANNOT_RUN);
    }
  }
  return true;
}

}  // namespace platform
