// --wait-for: COMMAND starts only once each name is registered, and not at
// all when a service ends before it is.
#pragma once

#include <string>
#include <vector>

#include "sandbox/child_events.h"
#include "sandbox/helpers.h"
#include "sandbox/sandbox_children.h"

namespace platform {

// How long COMMAND waits for each --wait-for NAME.
constexpr int WAIT_FOR_MILLISECONDS = 10000;

// Waits for each of `names` in order, at most WAIT_FOR_MILLISECONDS for
// each, at the service manager on `endpoint`. The asking is done by a helper
// (ServiceManager::waitForService() in a child of its own), so that the
// sandbox watches its children meanwhile: a watched child that ends first
// ends the wait at once. False with a reason in *error: a name that was not
// registered in time or could not be asked for (one line), or the child that
// ended and how, with its last lines of standard error.
[[nodiscard]] bool waitForNames(const HelperSetup& setup, const std::string& endpoint,
                                const std::vector<std::string>& names, ChildEvents* events,
                                SandboxChildren* children, std::string* error);

}  // namespace platform
