/*
 * Builds and prints the administrators' view of the registry. runRegistry() checks that a service
 * manager answers, then asks for the name holders and then the share use, and stops at the first
 * request that fails. formatRegistryView() turns both answers into text sections of tab-separated
 * columns, which go out in one writeOutput() call.
 */
#include "registry_command.h"

#include <string>

#include "command.h"
#include "name_text.h"
#include "platform/ref_base.h"
#include "platform/service_manager.h"
#include "platform/status.h"

namespace platform {

std::string formatRegistryView(const std::vector<NameHolder>& holders, const RegistryUse& use) {
  // An older service manager says nothing of its pid, and sends an empty
  // policy when anyone who reaches it may register.
  std::string text =
      "policy: " +
      (use.policy.empty() ? std::string("none (an older service manager: anyone may register)")
                          : escapeName(String16(use.policy.c_str()).view())) +
      "\n";
  // A pid of zero or less is left out, so a service manager that sends none gets no pid line and
  // the policy line is followed directly by the totals.
  if (use.daemonPid > 0) text += "service manager: pid " + std::to_string(use.daemonPid) + "\n";
  // reservedForRoot is printed once and holds for both totals, as in "connections: 3 of 4096,
  // names: 2 of 65536 (64 of each kept for root)".
  text += "connections: " + std::to_string(use.openConnections) + " of " +
          std::to_string(use.connections) + ", names: " + std::to_string(use.namesHeld) + " of " +
          std::to_string(use.names) + " (" + std::to_string(use.reservedForRoot) +
          " of each kept for root)\n";
  text += "each other user: " + std::to_string(use.connectionsPerUser) + " connections, " +
          std::to_string(use.namesPerUser) + " names, " + std::to_string(use.queuedBytesPerUser) +
          " bytes unread\n";
  text += "\nNAME\tPID\tUID\n";
  for (const NameHolder& holder : holders) {
    text += escapeName(holder.name.view()) + "\t" + std::to_string(holder.pid) + "\t" +
            std::to_string(holder.uid) + "\n";
  }
  text += "\nUID\tCONNECTIONS\tNAMES\tUNREAD BYTES\n";
  for (const UidShareUse& entry : use.uids) {
    text += std::to_string(entry.uid) + "\t" + std::to_string(entry.connections) + "\t" +
            std::to_string(entry.names) + "\t" + std::to_string(entry.queuedBytes) + "\n";
  }
  text += "\nSECONDS AGO\tUID\tPID\tREFUSED\n";
  for (const RegistryRefusal& refusal : use.refusals) {
    text += std::to_string(refusal.secondsAgo) + "\t" + std::to_string(refusal.uid) + "\t" +
            std::to_string(refusal.pid) + "\t" + refusal.what + "\n";
  }
  return text;
}

int runRegistry(int argc, char** argv) {
  // Any argument is refused, and the first one is the one named.
  if (argc > 0) return refuseArgument(argv[0], "registry");
  if (defaultServiceManager() == nullptr) {
    reportError("no service manager could be reached");
    return EXIT_NO_SERVICE_MANAGER;
  }
  std::vector<NameHolder> holders;
  RegistryUse use;
  int32_t status = showNameHolders(nullptr, &holders);
  // Share use is asked for only when the holders came back, so one status stands for both
  // requests.
  if (status == STATUS_OK) status = showRegistryUse(nullptr, &use);
  if (status != STATUS_OK) {
    return reportFailedAdminRequest("cannot read the service manager's view", status);
  }
  return writeOutput(formatRegistryView(holders, use), "the view");
}

}  // namespace platform
