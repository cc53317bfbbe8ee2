// pelquin-sandbox: runs a command against a private service manager.
//
// The sandbox forks its helpers: the service manager and one host process
// for all the services (helpers.h); then one `sh -c` per --run command, a
// helper that waits for the --wait-for names, and COMMAND. Its own process
// stays single-threaded, so forking without exec is safe. From the host's
// start on it waits in one place (child_events.h): for SIGCHLD, to reap and
// to see a service end before the names are there; for SIGINT, SIGTERM and
// SIGHUP, to pass them on to COMMAND once it runs; and meanwhile it passes
// on the standard error of the host and the --run commands, keeping their
// last lines. It is a child subreaper, so whatever COMMAND and the --run
// commands leave running becomes its child: when COMMAND ends, all of that
// is ended (SIGTERM, then SIGKILL after the grace), then the helpers are
// stopped and reaped and the temporary folder is removed.
//
// The helpers write to the --log file or to /dev/null, and the --run
// commands' standard error goes to the sandbox's standard error unless
// --log names a file; nothing else reaches COMMAND's streams but the
// sandbox's own report when it fails.
#pragma once

#include <string>

#include "sandbox/child_events.h"
#include "sandbox/helpers.h"
#include "sandbox/private_folder.h"
#include "sandbox/sandbox_children.h"
#include "sandbox/sandbox_options.h"
#include "sandbox/sandbox_signals.h"

namespace platform {

class Sandbox {
 public:
  // `options` and `argv` (where COMMAND is, at options.commandIndex) must
  // outlive the sandbox.
  Sandbox(const SandboxOptions& options, char** argv) : options_(options), argv_(argv) {}
  // Ends what is left (the stop sequence), on every path out of run().
  ~Sandbox();

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Everything from the signal set-up to COMMAND's end; the exit status:
  // COMMAND's, or one of exit_status.h after a report on standard error.
  [[nodiscard]] int run();

 private:
  // The service manager, and the host when there are services.
  [[nodiscard]] bool startHelpers();
  // Starts COMMAND, passes signals on until it ends; its exit status.
  [[nodiscard]] int runCommand();

  const SandboxOptions& options_;
  char** const argv_;
  SandboxSignals signals_;
  HelperSetup setup_;
  PrivateFolder folder_;
  // Before children_, which points into it.
  ChildEvents events_;
  SandboxChildren children_;
};

}  // namespace platform
