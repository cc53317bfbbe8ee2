#include "sandbox/sandbox.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "base/system_call.h"
#include "ipc/io.h"
#include "platform/limits.h"
#include "sandbox/command.h"
#include "sandbox/exit_status.h"
#include "sandbox/name_wait.h"
#include "sandbox/run_commands.h"

namespace platform {
namespace {

// Where COMMAND never sees it: the one line of a failure, on standard error.
void reportFailure(const std::string& text) {
  const std::string line = "pelquin-sandbox: " + text + "\n";
  // Nothing else can be done when standard error cannot be written.
  (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Sandbox::~Sandbox() {
  children_.stopDescendants();
  children_.stopHelpers();
  folder_.remove();
}

int Sandbox::run() {
  std::string error;
  if (!signals_.setUp(&error) || !setup_.open(options_.logPath, &error)) {
    reportFailure(error);
    return EXIT_SANDBOX_FAILED;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    reportFailure("cannot become a subreaper: " + errnoText(errno));
    return EXIT_SANDBOX_FAILED;
  }
  if (!folder_.create(&error)) {
    reportFailure(error);
    return EXIT_SANDBOX_FAILED;
  }
  if (!startHelpers()) return EXIT_SANDBOX_FAILED;
  if (::setenv(REGISTRY_ENDPOINT_VARIABLE, folder_.endpoint().c_str(), 1) != 0) {
    reportFailure(std::string("cannot set ") + REGISTRY_ENDPOINT_VARIABLE + ": " +
                  errnoText(errno));
    return EXIT_SANDBOX_FAILED;
  }
  if (!startRunCommands(options_.runCommands, setup_, signals_, &error) ||
      !waitForNames(folder_.endpoint(), options_.waitFor, &error)) {
    reportFailure(error);
    return EXIT_SANDBOX_FAILED;
  }
  return runCommand();
}

bool Sandbox::startHelpers() {
  if (options_.mode == SandboxOptions::Mode::NO_SERVICE_MANAGER) return true;
  std::string error;
  if (!startServiceManager(setup_, registryOptionsFor(options_, folder_.endpoint()),
                           &children_.daemon, &error)) {
    reportFailure(error);
    return false;
  }
  const bool hasServices =
      options_.mode == SandboxOptions::Mode::DEMO || options_.mode == SandboxOptions::Mode::LISTED;
  if (hasServices &&
      !startServiceHost(setup_, options_, folder_.endpoint(), &children_.host, &error)) {
    reportFailure(error);
    return false;
  }
  return true;
}

int Sandbox::runCommand() {
  int failure = 0;
  std::string error;
  children_.command = startCommand(argv_ + options_.commandIndex, signals_, &failure, &error);
  if (children_.command < 0) {
    reportFailure(error);
    return failure;
  }
  while (children_.command > 0) {
    siginfo_t info;
    if (retryInterrupted([&] { return ::sigwaitinfo(&signals_.waited(), &info); }) < 0) continue;
    if (info.si_signo == SIGCHLD) {
      children_.reapEnded();
    } else if (signals_.passesOn(info)) {
      ::kill(children_.command, info.si_signo);
    }
  }
  return exitStatusOf(children_.commandWaitStatus);
}

}  // namespace platform
