/*
 * Runs the "diagnose" command: checks the registry endpoint in order, from its length through the
 * file system and one connect to a real listing request. It prints one stdout line naming the
 * first problem found, or how many names are registered. Each cause has its own exit status.
 */
#include "diagnose_command.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "platform/ref_base.h"
#include "platform/registry_admin.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/vector.h"

namespace platform {
namespace {

// A failed flush turns any status into EXIT_WRITE_FAILED, so a diagnosis that could not be shown
// never exits as if it had been.
[[nodiscard]] int report(int status, const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  return std::fflush(stdout) == 0 ? status : EXIT_WRITE_FAILED;
}

// Why nothing could be connected at `path`, from the file system and one
// connect; EXIT_OK when a service manager accepts.
[[nodiscard]] int diagnosePath(const std::string& path, bool relative) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    // EACCES is checked before the relative case because a folder that cannot be searched explains
    // the failure whether or not the path is relative.
    if (error == EACCES) {
      return report(EXIT_PERMISSION_DENIED,
                    path + ": a folder on the path may not be searched by this user");
    }
    if (relative) {
      return report(EXIT_RELATIVE_ENDPOINT,
                    "PELQUIN_REGISTRY is a relative path, and nothing is at " + path +
                        " from this folder; give the socket's absolute path");
    }
    return report(EXIT_NOTHING_AT_ENDPOINT, "nothing at " + path + " (" + std::strerror(error) +
                                                "): no service manager runs there");
  }
  // stat follows symbolic links, so a link to a socket counts as a socket here.
  if (S_ISDIR(info.st_mode)) {
    return report(EXIT_ENDPOINT_IS_FOLDER, path + " is a folder, not a socket");
  }
  if (!S_ISSOCK(info.st_mode)) return report(EXIT_NOT_A_SOCKET, path + " is not a socket");
  // The socket file exists, so connect's error separates the remaining causes: permission refused,
  // nobody listening behind a leftover socket file, no room for another connection, or anything
  // else.
  switch (const int error = tryConnectEndpoint(path.c_str())) {
    case 0:
      return EXIT_OK;
    case EACCES:
    case EPERM: {
      char mode[8];
      // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
      // bits, so an st_mode of 0140660 prints as 0660.
      std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return report(EXIT_PERMISSION_DENIED,
                    path + ": this user may not connect to the socket (mode " + mode +
                        ", owner uid " + std::to_string(info.st_uid) + ")");
    }
    case ECONNREFUSED:
      return report(EXIT_STALE_SOCKET,
                    "nothing listens on the socket " + path + ": its service manager has gone");
    case EAGAIN:
      return report(EXIT_NO_ROOM,
                    "the service manager at " + path + " has no room for another connection");
    default:
      return report(EXIT_NOTHING_AT_ENDPOINT,
                    "cannot connect to " + path + ": " + std::strerror(error));
  }
}

}  // namespace

int runDiagnose(int argc, char** argv) {
  if (argc > 0) return refuseArgument(argv[0], "diagnose");
  const std::string path = registryEndpoint();
  const bool relative = path[0] != '/';

  // A path needs room for its terminating NUL in a socket address.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    // With a 108-byte sun_path, a 108-byte path is refused and the message gives 107 as the limit.
    return report(EXIT_ENDPOINT_TOO_LONG, "PELQUIN_REGISTRY is " + std::to_string(path.size()) +
                                              " bytes long; a socket path holds at most " +
                                              std::to_string(sizeof(sockaddr_un::sun_path) - 1));
  }
  if (const int status = diagnosePath(path, relative); status != EXIT_OK) return status;

  // This connects again through the library, because the earlier probe only proved that the
  // endpoint accepted a connection.
  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    // It accepted a moment ago: it stopped, or its backlog filled, since.
    return report(EXIT_NO_SERVICE_MANAGER, "no service manager could be reached at " + path);
  }
  Vector<String16> names;
  const int32_t status = serviceManager->listServiceNames(&names);
  serviceManager.clear();
  if (status != STATUS_OK) {
    return report(EXIT_REQUEST_FAILED, "a service manager accepts at " + path +
                                           ", but its answer failed: " + statusText(status));
  }
  // The count picks singular or plural: 1 gives "with 1 name", while 0 or 3 give "names".
  return report(EXIT_OK, "a service manager answers at " + path +
                             (relative ? " (relative to this folder)" : "") + " with " +
                             std::to_string(names.size()) +
                             (names.size() == 1 ? " name" : " names"));
}

}  // namespace platform
