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
  // --demo: the demo services as well as the --service ones.
  bool withDemo = false;
  // --run CMD, in order: each run with sh -c after the service manager
  // started and before COMMAND.
  std::vector<std::string> runCommands;
  // --wait-for NAME: COMMAND starts once each is registered.
  std::vector<std::string> waitFor;
  // Where the output of the service manager, the host and the --run commands
  // goes; empty for nowhere, "-" for the sandbox's standard error.
  std::string logPath;
  bool help = false;
  bool version = false;
  // The index in argv of COMMAND, which is followed by its arguments.
  int commandIndex = 0;
};

// Reads argv. On a usage error returns false with a one-line reason in
// *error (no program name, no newline). --help returns true with
// options->help set and stops reading.
[[nodiscard]] bool parseSandboxOptions(int argc, char** argv, SandboxOptions* options,
                                       std::string* error);

// The text of --help, ending with a newline.
extern const char* const SANDBOX_HELP;
// The short usage line shown after a usage error, ending with a newline.
extern const char* const SANDBOX_USAGE_LINE;

}  // namespace platform
