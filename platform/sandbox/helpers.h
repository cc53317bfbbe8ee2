// The sandbox's helpers: the service manager (the daemon's loop, no exec)
// and one host process for all the services, each forked and waited for
// until it says that it is ready. They write to the --log file or to
// /dev/null, never to COMMAND's streams.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "registryd/daemon.h"
#include "sandbox/child_events.h"
#include "sandbox/sandbox_children.h"
#include "sandbox/sandbox_options.h"

namespace platform {

// What a forked helper starts with: whom it dies with and where its standard
// streams go.
struct HelperSetup {
  pid_t sandboxPid = -1;
  // /dev/null, for every helper's standard input.
  UniqueFd input;
  // The --log file, a copy of the sandbox's standard error (--log -), or
  // /dev/null.
  UniqueFd output;
  // As given to --log; empty without it.
  std::string logPath;

  // Opens the streams for `logPath` and notes this process as the sandbox.
  // False with a one-line reason in *error.
  [[nodiscard]] bool open(const std::string& logPath, std::string* error);

  // Where the --run commands' standard error goes: the --log file (or the
  // sandbox's standard error, for -), and without --log the sandbox's
  // standard error, so that a service's complaints are seen.
  int runErrorsTo() const { return logPath.empty() ? STDERR_FILENO : output.get(); }
};

// The start of a helper's life in the child, the name it shows in `ps`
// included: it dies with the sandbox, keeps out of the terminal's signals
// and COMMAND's streams.
void becomeHelper(const HelperSetup& setup, const char* name);

// In a helper that ends by SIGTERM's default action: the forwarded signals'
// default actions, and no signal blocked. Threads started after it inherit
// the mask.
void unblockHelperSignals();

// The options that the sandbox's service manager runs with: the one place
// where a sandbox option becomes a daemon option.
RegistryDaemonOptions registryOptionsFor(const SandboxOptions& options,
                                         const std::string& endpoint);

// Starts the service manager on `daemonOptions.endpoint` and waits until it
// accepts. Its pid goes to *pid as soon as it is forked, so that it is
// stopped even when it did not start. False with a one-line reason in
// *error.
[[nodiscard]] bool startServiceManager(const HelperSetup& setup,
                                       RegistryDaemonOptions daemonOptions, pid_t* pid,
                                       std::string* error);

// Starts the host of the services that `options` asks for, which registers
// them at `endpoint` in order, and waits until every one is registered. The
// host is children->host as soon as it is forked, and a watched child whose
// standard error `events` passes on to where the helpers write. False with a
// reason in *error: the registration that failed, or how the host ended
// (with its last lines of standard error).
[[nodiscard]] bool startServiceHost(const HelperSetup& setup, const SandboxOptions& options,
                                    const std::string& endpoint, ChildEvents* events,
                                    SandboxChildren* children, std::string* error);

}  // namespace platform
