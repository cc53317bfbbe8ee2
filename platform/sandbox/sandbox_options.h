// The command line of pelquin-sandbox.
#pragma once

#include <string>
#include <vector>

namespace platform {

// One --service: an echo service registered under `name`. With
// `hasInterface` it answers the interface query with `interfaceName` (UTF-8,
// possibly empty); without, with a non-zero status.
struct EchoServiceOption {
  std::string name;
  std::string interfaceName;
  bool hasInterface = false;
};

struct SandboxOptions {
  enum class Mode {
    DEMO,                // no --service, --empty nor --no-service-manager
    LISTED,              // the --service options, in their order (with or
                         // without --empty)
    EMPTY,               // --empty alone: a service manager with no services
    NO_SERVICE_MANAGER,  // --no-service-manager: start nothing at all
  };

  Mode mode = Mode::DEMO;
  std::vector<EchoServiceOption> echoServices;
  // Where the output of the service manager and the host goes; empty for
  // nowhere.
  std::string logPath;
  bool help = false;
  // The index in argv of COMMAND, which is followed by its arguments.
  int commandIndex = 0;
};

// Reads argv. On a usage error returns false with a one-line reason in
// *error (no program name, no newline). --help returns true with
// options->help set and stops reading.
bool parseSandboxOptions(int argc, char** argv, SandboxOptions* options, std::string* error);

// The text of --help, ending with a newline.
extern const char* const SANDBOX_HELP;
// The short usage line shown after a usage error, ending with a newline.
extern const char* const SANDBOX_USAGE_LINE;

}  // namespace platform
