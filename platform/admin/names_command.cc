/*
 * Implements `pelquinctl names`. It turns the -0 or --null flag into a separator, takes the name
 * list from the default service manager and lets go of the manager. It then escapes each name with
 * escapeName() and writes the whole text in one writeOutput() call.
 */
#include "names_command.h"

#include <cstring>
#include <string>

#include "command.h"
#include "name_text.h"
#include "platform/ref_base.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/vector.h"

namespace platform {

int runNames(int argc, char** argv) {
  char separator = '\n';
  for (int i = 0; i < argc; ++i) {
    // The flag may repeat; any other word is refused at once, before the service manager is asked.
    if (std::strcmp(argv[i], "-0") == 0 || std::strcmp(argv[i], "--null") == 0) {
      separator = '\0';
    } else {
      return refuseArgument(argv[i], "names");
    }
  }

  sp<ServiceManager> serviceManager = defaultServiceManager();
  if (serviceManager == nullptr) {
    reportError("no service manager could be reached");
    return EXIT_NO_SERVICE_MANAGER;
  }
  Vector<String16> names;
  const int32_t status = serviceManager->listServiceNames(&names);
  serviceManager.clear();
  if (status != STATUS_OK) {
    reportError(("cannot list the names: " + statusText(status)).c_str());
    return EXIT_REQUEST_FAILED;
  }

  // Everything goes out at once, after the listing, so that a reader never
  // sees half of a failed listing.
  std::string text;
  // Every name, the last one included, is followed by the separator, so an empty registry gives
  // empty output.
  for (const String16& name : names) {
    text += escapeName(name.view());
    text += separator;
  }
  return writeOutput(text, "the names");
}

}  // namespace platform
