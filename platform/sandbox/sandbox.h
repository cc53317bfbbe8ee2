// pelquin-sandbox: runs a command against a private service manager.
//
// The sandbox forks its helpers: the service manager and one host process
// for all the services (helpers.h); then one `sh -c` per --run command, and
// COMMAND. Its own process stays single-threaded, so forking without exec is
// safe, and after COMMAND starts it only waits for signals: SIGCHLD to reap,
// and SIGINT, SIGTERM and SIGHUP to pass on to COMMAND. It is a child
// subreaper, so whatever COMMAND and the --run commands leave running
// becomes its child: when COMMAND ends, all of that is ended (SIGTERM, then
// SIGKILL after the grace), then the helpers are stopped and reaped and the
// temporary folder is removed.
//
// The helpers write to the --log file or to /dev/null, never to COMMAND's
// streams; the sandbox itself writes one line to standard error when it
// fails, and nothing otherwise.
#pragma once

#include <string>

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
  // COMMAND's, or one of exit_status.h after one line on standard error.
  int run();

 private:
  // The service manager, and the host when there are services.
  bool startHelpers();
  // Starts COMMAND, passes signals on until it ends; its exit status.
  int runCommand();

  const SandboxOptions& options_;
  char** const argv_;
  SandboxSignals signals_;
  HelperSetup setup_;
  PrivateFolder folder_;
  SandboxChildren children_;
};

}  // namespace platform
