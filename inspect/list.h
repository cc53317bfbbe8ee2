// The list command: every registered service with its interface name.
#pragma once

#include "cli/run_values.h"
#include "platform/ref_base.h"
#include "platform/service_manager.h"

// "list": writes "Found N services:" and then one line per name, in the
// registry's order: the index, a tab, the name, ": [", the interface name and
// "]". A name that has gone away or a service that will not name its
// interface shows as "[]". Control characters in an interface name show as
// '?' (service names cannot hold any). Words after "list" are ignored; never
// fails.
//
// Costs one request for the names and, per service, one lookup and one
// interface query, one after another. Each line's beginning is written before
// its query, so a service that does not answer shows where the listing
// stands (the platform flushes aout before every call that waits).
void runList(const platform::sp<platform::ServiceManager>& serviceManager, int argc, char** argv,
             RunValues& run);
