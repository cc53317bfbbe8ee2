// --wait-for: COMMAND starts only once each name is registered.
#pragma once

#include <string>
#include <vector>

namespace platform {

// How long COMMAND waits for each --wait-for NAME.
constexpr int WAIT_FOR_MILLISECONDS = 10000;

// Waits for each of `names` in order, at most WAIT_FOR_MILLISECONDS for
// each, at the service manager on `endpoint`. False with a one-line reason in
// *error when one was not registered in time or could not be asked for.
bool waitForNames(const std::string& endpoint, const std::vector<std::string>& names,
                  std::string* error);

}  // namespace platform
