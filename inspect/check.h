// The check command: is a service of a given name registered?
#pragma once

#include "cli/run_values.h"
#include "platform/ref_base.h"
#include "platform/service_manager.h"

// "check SERVICE": writes "Service SERVICE: found" or ": not found" to aout,
// with SERVICE byte for byte as given. A missing SERVICE is a usage error.
// When the service manager cannot be asked, the diagnostic of
// reportRegistryFailure() comes first, on aerr, and the line says "not found";
// the exit status is unchanged.
// Words after SERVICE are ignored. Called with run.cursor on "check"; leaves
// it on SERVICE.
void runCheck(const platform::sp<platform::ServiceManager>& serviceManager, int argc, char** argv,
              RunValues& run);
