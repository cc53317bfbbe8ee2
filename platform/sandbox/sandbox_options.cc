/*
 * Turns the sandbox's arguments into a SandboxOptions and holds the usage and help texts that main
 * writes. parseSandboxOptions walks argv once: --help and --version end it at once, each other
 * option fills a field or a local flag, and "--" ends it, where the flags are checked against each
 * other and folded into one mode. Everything after "--" is left in argv for the sandbox to exec.
 */
#include "sandbox/sandbox_options.h"

#include <cstring>
#include <string>
#include <vector>

namespace platform {

// main writes this after the parse error's own line, on standard error, and exits with 125.
const char* const SANDBOX_USAGE_LINE =
    "usage: pelquin-sandbox [--empty | --no-service-manager] [--demo]"
    " [--service NAME=INTERFACE | --service NAME]... [--run CMD]... [--wait-for NAME]..."
    " [--log FILE|-] -- COMMAND [ARG...]\n";

// main writes this to standard output for --help. Its 2 seconds and 10 seconds match
// STOP_GRACE_MILLISECONDS and WAIT_FOR_MILLISECONDS in sandbox_main.cc.
const char* const SANDBOX_HELP =
    "usage: pelquin-sandbox [--empty | --no-service-manager] [--demo]"
    " [--service NAME=INTERFACE | --service NAME]... [--run CMD]... [--wait-for NAME]..."
    " [--log FILE|-] -- COMMAND [ARG...]\n"
    "       pelquin-sandbox --help | --version\n"
    "\n"
    "Runs COMMAND against a private service manager in a new temporary folder,\n"
    "with PELQUIN_REGISTRY pointing at it. When COMMAND ends, everything that it\n"
    "and the --run commands started is ended too (SIGTERM, then SIGKILL after 2\n"
    "seconds), then the services and the service manager, and the folder is\n"
    "removed. Exits with COMMAND's exit status, or 128+N when signal N ended it.\n"
    "\n"
    "  --service NAME=INTERFACE  host an echo service NAME with interface INTERFACE\n"
    "  --service NAME            host an echo service NAME that names no interface\n"
    "  --demo                    host the demo services too, with --service\n"
    "  --empty                   host no service\n"
    "  --no-service-manager      start nothing; PELQUIN_REGISTRY points where\n"
    "                            nothing listens\n"
    "  --run CMD                 run CMD with sh -c once the service manager is up,\n"
    "                            before COMMAND (your own service, say); its output\n"
    "                            goes where --log says\n"
    "  --wait-for NAME           start COMMAND only once NAME is registered; give up\n"
    "                            with status 125 after 10 seconds, or at once when\n"
    "                            a --run command fails or the service host ends\n"
    "  --log FILE                append the service manager's, the services' and the\n"
    "                            --run commands' output to FILE; - for standard\n"
    "                            error, where it mixes with COMMAND's. Without it,\n"
    "                            the --run commands' standard error goes to standard\n"
    "                            error and the rest is discarded\n"
    "  --help                    show this text\n"
    "  --version                 show the version\n"
    "\n"
    "Without --service, --empty or --no-service-manager, hosts the demo services\n"
    "echo, settings, counter and clock.\n"
    "\n"
    "Exit status of the sandbox's own failures: 125 (bad options, the service manager\n"
    "or a service did not start, a --wait-for NAME was not registered in time or a\n"
    "service ended before it was), 126 (COMMAND cannot be run), 127 (COMMAND not\n"
    "found).\n";

// Returns true only at "--" with a COMMAND after it, or at --help or --version. Otherwise it
// returns false with one line in *error, and *options may already be partly filled.
bool parseSandboxOptions(int argc, char** argv, SandboxOptions* options, std::string* error) {
  using Mode = SandboxOptions::Mode;
  // These two only feed the combination checks and the mode, so they are not kept in the options.
  bool empty = false;
  bool noServiceManager = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      if (i + 1 >= argc) {
        *error = "missing COMMAND after --";
        return false;
      }
      // The index in argv of COMMAND's first word. The sandbox execs argv + commandIndex, so
      // COMMAND's arguments are never parsed as options.
      options->commandIndex = i + 1;
      // --empty with --service is allowed: it only rules out the demo
      // services, which --service does anyway.
      if (!options->echoServices.empty() && noServiceManager) {
        *error = "--no-service-manager cannot be combined with --service";
        return false;
      }
      if (empty && noServiceManager) {
        *error = "--empty cannot be combined with --no-service-manager";
        return false;
      }
      if (options->withDemo && (empty || noServiceManager)) {
        *error = std::string("--demo cannot be combined with ") +
                 (empty ? "--empty" : "--no-service-manager");
        return false;
      }
      if (noServiceManager && (!options->runCommands.empty() || !options->waitFor.empty())) {
        *error = "--run and --wait-for need a service manager";
        return false;
      }
      // noServiceManager wins, then any --service, then --empty. For example, "--empty --service a
      // -- x" gives LISTED, and "--demo --service a -- x" gives LISTED with withDemo, so the demo
      // services are registered first.
      options->mode = noServiceManager                 ? Mode::NO_SERVICE_MANAGER
                      : !options->echoServices.empty() ? Mode::LISTED
                      : empty                          ? Mode::EMPTY
                                                       : Mode::DEMO;
      return true;
    }
    // Returns before "--" is needed. Arguments after it, even unknown ones, are never looked at.
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options->help = true;
      return true;
    }
    if (std::strcmp(arg, "--version") == 0) {
      options->version = true;
      return true;
    }
    // The options that take a value, which may not be empty.
    const struct {
      const char* option;
      const char* what;
      std::vector<std::string>* into;
    } valued[] = {
        {"--run", "a CMD", &options->runCommands},
        {"--wait-for", "a NAME", &options->waitFor},
    };
    bool taken = false;
    for (const auto& v : valued) {
      if (std::strcmp(arg, v.option) != 0) continue;
      // The value is whatever argument comes next, so "--run --" takes "--" as the CMD. Only a
      // missing or empty value is refused.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = std::string("option ") + v.option + " needs " + v.what;
        return false;
      }
      v.into->push_back(argv[++i]);
      taken = true;
    }
    // A valued option has consumed its value already. Testing the flags below would wrongly read
    // that option as unknown.
    if (taken) continue;
    if (std::strcmp(arg, "--empty") == 0) {
      empty = true;
    } else if (std::strcmp(arg, "--demo") == 0) {
      options->withDemo = true;
    } else if (std::strcmp(arg, "--no-service-manager") == 0) {
      noServiceManager = true;
    } else if (std::strcmp(arg, "--log") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = "option --log needs a FILE";
        return false;
      }
      options->logPath = argv[++i];
    } else if (std::strcmp(arg, "--service") == 0) {
      if (i + 1 >= argc) {
        *error = "option --service needs NAME or NAME=INTERFACE";
        return false;
      }
      // Split at the first "=", so that an interface name may hold more.
      const std::string value = argv[++i];
      // Only the first "=" splits. "a=b=c" gives name "a" and interface "b=c", and "a" gives name
      // "a" with hasInterface left false.
      const size_t equals = value.find('=');
      EchoServiceOption echo;
      echo.name = value.substr(0, equals);
      if (equals != std::string::npos) {
        echo.interfaceName = value.substr(equals + 1);
        echo.hasInterface = true;
      }
      options->echoServices.push_back(echo);
    } else if (arg[0] == '-') {
      *error = std::string("unknown option ") + arg;
      return false;
    } else {
      *error = std::string("missing -- before COMMAND ") + arg;
      return false;
    }
  }
  *error = "missing -- and COMMAND";
  return false;
}

}  // namespace platform
