// pelquinctl registry: the service manager's view for administrators.
#pragma once

#include <string>
#include <vector>

#include "platform/registry_admin.h"

namespace platform {

// The view as text: the policy, the daemon's pid and the totals, then who
// holds each name (NAME, PID, UID; names escaped by escapeName()), then each
// uid's use of its shares, then the recent refusals, oldest first.
// Tab-separated columns under a header line, sections apart by an empty line.
std::string formatRegistryView(const std::vector<NameHolder>& holders, const RegistryUse& use);

// Asks the service manager (root or the daemon's own uid only) and prints
// formatRegistryView(). Takes no arguments.
[[nodiscard]] int runRegistry(int argc, char** argv);

}  // namespace platform
