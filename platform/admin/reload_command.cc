#include "reload_command.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "command.h"
#include "platform/ref_base.h"
#include "platform/registry_admin.h"
#include "platform/service_manager.h"
#include "platform/status.h"

namespace platform {

int runReload(int argc, char** argv) {
  if (argc > 0) return refuseArgument(argv[0], "reload");
  if (defaultServiceManager() == nullptr) {
    reportError("no service manager could be reached");
    return EXIT_NO_SERVICE_MANAGER;
  }
  // The pid is the kernel's word for the process that answers over the
  // socket. The socket's peer credentials would name whoever made the
  // socket, which under socket activation is not the daemon; the pid that
  // the daemon gives of itself need not be true, nor mean the same process
  // in this pid namespace.
  RegistryUse use;
  const int32_t status = showRegistryUse(nullptr, &use);
  if (status != STATUS_OK) {
    return reportFailedAdminRequest("cannot ask the service manager for its pid", status);
  }
  if (use.daemonPid <= 0) {
    reportError(
        "the service manager runs in another pid namespace; reload it from inside that namespace");
    return EXIT_NOT_SIGNALLED;
  }
  const std::string pid = std::to_string(use.daemonPid);
  if (::kill(use.daemonPid, SIGHUP) < 0) {
    reportError(
        ("cannot send SIGHUP to the service manager (pid " + pid + "): " + std::strerror(errno))
            .c_str());
    return EXIT_NOT_SIGNALLED;
  }
  return writeOutput("sent SIGHUP to the service manager (pid " + pid +
                         "); its log says whether it took the policy\n",
                     "");
}

}  // namespace platform
