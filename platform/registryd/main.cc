// pelquin-registryd: the service manager, in the foreground.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/number.h"
#include "base/unique_fd.h"
#include "platform/service_manager.h"
#include "registryd/daemon.h"
#include "registryd/socket_activation.h"

namespace {

// Exit statuses; a daemon that ran returns runRegistryDaemon's own (0 after
// SIGTERM or SIGINT, 1 when it could not start).
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE =
    "Usage: pelquin-registryd [--endpoint PATH] [--mode OCTAL] [--policy FILE]\n"
    "                         [--ready-fd N]\n"
    "       pelquin-registryd --help | --version\n"
    "\n"
    "Runs the service manager in the foreground: services register their names\n"
    "with it and clients look them up. Logs each registration and removal to\n"
    "standard error. SIGTERM or SIGINT stop it; it then removes its socket.\n"
    "SIGHUP reads the policy file again.\n"
    "\n"
    "Options:\n"
    "  --endpoint PATH  the socket to listen on. Without it, the environment\n"
    "                   variable PELQUIN_REGISTRY names it, and without that\n"
    "                   it is /run/pelquin/registry.sock. A missing parent\n"
    "                   folder is created (0755); a folder that other users\n"
    "                   can write is refused.\n"
    "  --mode OCTAL     the socket's permissions, up to 0777 (default 0666:\n"
    "                   anyone on the machine may reach the registry).\n"
    "  --policy FILE    who may register which names, and each user's shares\n"
    "                   (see pelquin-registryd(8)); the file and the folders\n"
    "                   on its way must be root's or this user's, and not\n"
    "                   writable by others. Without it only root and this\n"
    "                   user may register.\n"
    "  --ready-fd N     write one byte to descriptor N once connections are\n"
    "                   accepted, then close it.\n"
    "  --help           show this text.\n"
    "  --version        show the version.\n"
    "\n"
    "It refuses to start when another service manager runs on the endpoint (it\n"
    "holds the lock PATH.lock) or answers there, and replaces a socket file\n"
    "that nobody listens on.\n"
    "\n"
    "Under socket activation (LISTEN_PID and LISTEN_FDS) it serves the listening\n"
    "socket passed as descriptor 3 instead, and leaves its file in place.\n";

[[nodiscard]] int usageError(const std::string& message) {
  std::fprintf(stderr, "pelquin-registryd: %s (see --help)\n", message.c_str());
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      {"endpoint", required_argument, nullptr, 'e'},
      {"mode", required_argument, nullptr, 'm'},
      {"ready-fd", required_argument, nullptr, 'r'},
      {"policy", required_argument, nullptr, 'p'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  platform::RegistryDaemonOptions options;
  bool haveEndpoint = false;
  opterr = 0;
  for (;;) {
    int option = getopt_long(argc, argv, "", LONG_OPTIONS, nullptr);
    if (option == -1) break;
    uint64_t value = 0;
    switch (option) {
      case 'e':
        options.endpoint = optarg;
        haveEndpoint = true;
        if (options.endpoint.empty()) return usageError("--endpoint needs a path");
        break;
      case 'm':
        if (!platform::parseUnsigned(optarg, 0777, &value, 8)) {
          return usageError(std::string("--mode wants an octal mode up to 0777, not '") + optarg +
                            "'");
        }
        options.mode = static_cast<mode_t>(value);
        break;
      case 'p':
        options.policyPath = optarg;
        if (options.policyPath.empty()) return usageError("--policy needs a file");
        break;
      case 'r':
        if (!platform::parseUnsigned(optarg, INT_MAX, &value)) {
          return usageError(std::string("--ready-fd wants a descriptor number, not '") + optarg +
                            "'");
        }
        if (fcntl(static_cast<int>(value), F_GETFD) < 0) {
          return usageError(std::string("--ready-fd ") + optarg + " is not an open descriptor");
        }
        options.readyFd = static_cast<int>(value);
        break;
      case 'h':
        std::fputs(USAGE, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
      case 'V':
        std::printf("pelquin-registryd %s\n", PELQUIN_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
      default:
        return usageError(std::string("unknown or incomplete option '") + argv[optind - 1] + "'");
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument '") + argv[optind] + "'");
  platform::UniqueFd activated;
  std::string failure;
  switch (platform::takeActivatedListener(&activated, &failure)) {
    case platform::Activation::NONE:
      break;
    case platform::Activation::TAKEN:
      options.listenerFd = activated.release();
      break;
    case platform::Activation::FAILED:
      std::fprintf(stderr, "pelquin-registryd: %s\n", failure.c_str());
      return 1;
  }
  if (!haveEndpoint) options.endpoint = platform::registryEndpoint();
  return platform::runRegistryDaemon(options);
}
