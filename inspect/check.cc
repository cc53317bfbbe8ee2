/*
 * Runs the check command: steps past "check", asks the service manager for the named service and
 * prints whether one came back. A failed lookup is reported on aerr first, and the found or
 * not-found line is still printed.
 */
#include "inspect/check.h"

#include <cassert>
#include <cstring>

#include "inspect/registry_failure.h"
#include "platform/ibinder.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"

void runCheck(const platform::sp<platform::ServiceManager>& serviceManager, int argc, char** argv,
              RunValues& run) {
  assert(run.cursor < argc && std::strcmp(argv[run.cursor], "check") == 0);
  ++run.cursor;
  if (run.cursor >= argc) {
    platform::aerr << "pelquin: No service specified for check\n";
    failWithUsage(run);
    return;
  }
  const char* name = argv[run.cursor];
  platform::sp<platform::IBinder> service;
  const int32_t status = serviceManager->lookupService(platform::String16(name), &service);
  // reportRegistryFailure only writes to aerr, so the code goes on to print the line whatever the
  // status was.
  if (status != platform::STATUS_OK) reportRegistryFailure(status);
  // Not being registered is an answer, not a failure: the status stays.
  platform::aout << "Service " << name << (service != nullptr ? ": found\n" : ": not found\n");
}
