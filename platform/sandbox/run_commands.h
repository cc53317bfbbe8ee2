// The --run commands: the user's own services, each run with `sh -c` once
// the service manager accepts and before COMMAND.
#pragma once

#include <string>
#include <vector>

#include "sandbox/child_events.h"
#include "sandbox/helpers.h"
#include "sandbox/sandbox_children.h"
#include "sandbox/sandbox_signals.h"

namespace platform {

// Starts every command in order. Each one reads /dev/null, writes its
// standard output where the helpers write, and its standard error through
// `events` to HelperSetup::runErrorsTo(); it starts with the signal state
// that the sandbox was started with, and ends with the sandbox even when the
// sandbox is killed. Each is a watched child, not waited for: the
// subreaper's stop sequence ends them. False with a one-line reason in
// *error when one cannot be started.
[[nodiscard]] bool startRunCommands(const std::vector<std::string>& commands,
                                    const HelperSetup& setup, const SandboxSignals& signals,
                                    ChildEvents* events, SandboxChildren* children,
                                    std::string* error);

}  // namespace platform
