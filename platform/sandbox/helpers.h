// The sandbox's helpers: the service manager (the daemon's loop, no exec)
// and one host process for all the services, each forked and waited for
// until it says that it is ready. They write to the --log file or to
// /dev/null, never to COMMAND's streams.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"
#include "registryd/daemon.h"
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
  bool open(const std::string& logPath, std::string* error);
};

// The options that the sandbox's service manager runs with.
RegistryDaemonOptions registryOptionsFor(const SandboxOptions& options,
                                         const std::string& endpoint);

// Starts the service manager on `daemonOptions.endpoint` and waits until it
// accepts. Its pid goes to *pid as soon as it is forked, so that it is
// stopped even when it did not start. False with a one-line reason in
// *error.
bool startServiceManager(const HelperSetup& setup, RegistryDaemonOptions daemonOptions, pid_t* pid,
                         std::string* error);

// Starts the host of the services that `options` asks for, which registers
// them at `endpoint` in order, and waits until every one is registered. Its
// pid goes to *pid as soon as it is forked. False with a one-line reason in
// *error: the registration that failed, or that the host did not start.
bool startServiceHost(const HelperSetup& setup, const SandboxOptions& options,
                      const std::string& endpoint, pid_t* pid, std::string* error);

}  // namespace platform
