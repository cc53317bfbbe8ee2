/*
 * run() takes its steps in order (signals, the event wait, the helpers' streams, subreaper,
 * folder, helpers, the endpoint variable, --run commands, the name wait, then COMMAND). The first
 * failure is reported on standard error, and run() returns EXIT_SANDBOX_FAILED or startCommand's
 * status. The destructor stops whatever was started, whichever way run() returned.
 */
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

// Where COMMAND never sees it: a failure, on standard error. One line, but
// for the report of a service that ended early, which quotes its lines.
void reportFailure(const std::string& text) {
  const std::string line = "pelquin-sandbox: " + text + "\n";
  // Nothing else can be done when standard error cannot be written.
  (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Sandbox::~Sandbox() {
  // Leftovers first, helpers after: stopDescendants() skips the daemon and the host, so they are
  // ended only here.
  children_.stopDescendants(&events_);
  children_.stopHelpers(&events_);
  // Passes on what the relays still hold, once every child is gone.
  events_.pumpAll();
  // Last, because the folder's socket and lock are removed only once the service manager has gone.
  folder_.remove();
}

int Sandbox::run() {
  std::string error;
  if (!signals_.setUp(&error) || !events_.open(&error) || !setup_.open(options_.logPath, &error)) {
    reportFailure(error);
    return EXIT_SANDBOX_FAILED;
  }
  // Before any fork, so that orphans of every child come to the sandbox and stopDescendants() can
  // find them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    reportFailure("cannot become a subreaper: " + errnoText(errno));
    return EXIT_SANDBOX_FAILED;
  }
  if (!folder_.create(&error)) {
    reportFailure(error);
    return EXIT_SANDBOX_FAILED;
  }
  if (!startHelpers()) return EXIT_SANDBOX_FAILED;
  // After the helpers are forked but before the --run commands and COMMAND, so only the latter
  // inherit the endpoint.
  if (::setenv(REGISTRY_ENDPOINT_VARIABLE, folder_.endpoint().c_str(), 1) != 0) {
    reportFailure(std::string("cannot set ") + REGISTRY_ENDPOINT_VARIABLE + ": " +
                  errnoText(errno));
    return EXIT_SANDBOX_FAILED;
  }
  if (!startRunCommands(options_.runCommands, setup_, signals_, &events_, &children_, &error) ||
      !waitForNames(setup_, folder_.endpoint(), options_.waitFor, &events_, &children_, &error)) {
    reportFailure(error);
    return EXIT_SANDBOX_FAILED;
  }
  return runCommand();
}

bool Sandbox::startHelpers() {
  // The folder still exists and its endpoint is still exported, with nothing listening on it.
  if (options_.mode == SandboxOptions::Mode::NO_SERVICE_MANAGER) return true;
  std::string error;
  // children_.daemon gets the pid at fork, so the destructor stops it even when this fails.
  if (!startServiceManager(setup_, registryOptionsFor(options_, folder_.endpoint()),
                           &children_.daemon, &error)) {
    reportFailure(error);
    return false;
  }
  const bool hasServices =
      options_.mode == SandboxOptions::Mode::DEMO || options_.mode == SandboxOptions::Mode::LISTED;
  if (hasServices &&
      !startServiceHost(setup_, options_, folder_.endpoint(), &events_, &children_, &error)) {
    reportFailure(error);
    return false;
  }
  return true;
}

int Sandbox::runCommand() {
  int failure = 0;
  std::string error;
  children_.command = startCommand(argv_ + options_.commandIndex, signals_, &failure, &error);
  // On failure startCommand leaves the exit status to use in failure.
  if (children_.command < 0) {
    reportFailure(error);
    return failure;
  }
  // reapEnded() sets command to -1 once it reaps COMMAND.
  while (children_.command > 0) {
    const ChildEvents::Woken woken = events_.wait(-1, -1, /*forwarded=*/true);
    if (woken.childEnded) children_.reapEnded();
    // command is checked again because reapEnded() in this same turn may have reaped it, and its
    // pid could then belong to another process.
    if (woken.signal != 0 && children_.command > 0 &&
        signals_.passesOn(woken.signal, woken.signalCode)) {
      ::kill(children_.command, woken.signal);
    }
  }
  // commandWaitStatus was stored by reapEnded() when COMMAND was reaped.
  return exitStatusOf(children_.commandWaitStatus);
}

}  // namespace platform
