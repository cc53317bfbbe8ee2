#include "sandbox/name_wait.h"

#include <unistd.h>

#include "base/system_call.h"
#include "ipc/io.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"
#include "sandbox/exit_status.h"
#include "sandbox/fork_with_report.h"

namespace platform {
namespace {

// The helper's life: one line on `report` per name, in order, empty once it
// is registered; at the first that is not, the reason, and the helper ends.
[[noreturn]] void reportNames(const std::string& endpoint, const std::vector<std::string>& names,
                              UniqueFd report) {
  sp<ServiceManager> manager = connectServiceManager(endpoint.c_str());
  for (const std::string& name : names) {
    std::string line = "\n";
    if (manager == nullptr) {
      line = "cannot reach the service manager\n";
    } else {
      sp<IBinder> service;
      const int32_t status =
          manager->waitForService(String16(name.c_str()), WAIT_FOR_MILLISECONDS, &service);
      if (status == STATUS_TIMED_OUT) {
        line = "'" + name + "' was not registered within " +
               std::to_string(WAIT_FOR_MILLISECONDS / 1000) + " seconds\n";
      } else if (status != STATUS_OK) {
        line = "cannot wait for '" + name + "': " + statusName(status) + "\n";
      }
    }
    if (writeAll(report.get(), line.data(), line.size()) != STATUS_OK || line != "\n") break;
  }
  flushTextOutput();
  ::_exit(0);
}

}  // namespace

bool waitForNames(const HelperSetup& setup, const std::string& endpoint,
                  const std::vector<std::string>& names, ChildEvents* events,
                  SandboxChildren* children, std::string* error) {
  if (names.empty()) return true;
  UniqueFd report;
  const pid_t waiter = forkWithReport(&report, error);
  if (waiter < 0) return false;
  if (waiter == 0) {
    becomeHelper(setup, "sandbox-wait");
    // Ended at once by the stop sequence's SIGTERM when the wait is given up.
    unblockHelperSignals();
    reportNames(endpoint, names, std::move(report));
  }
  // The waiter is an ordinary child from here: reaped when it ends, and
  // stopped with the --run commands if it is still there.
  size_t registered = 0;
  std::string received;
  for (;;) {
    // Reaped on every turn, so that a child that ended before the wait began
    // is seen too.
    children->reapEnded();
    if (const WatchedChild* ended = children->endedEarly(events)) {
      *error = earlyEndReport(*ended, "before '" + names[registered] + "' was registered");
      return false;
    }
    const ChildEvents::Woken woken = events->wait(-1, report.get());
    if (!woken.reportReady) continue;
    char bytes[512];
    const ssize_t got = retryInterrupted([&] { return ::read(report.get(), bytes, sizeof bytes); });
    if (got <= 0) {
      *error = "cannot wait for '" + names[registered] + "': the waiting process ended";
      return false;
    }
    received.append(bytes, static_cast<size_t>(got));
    for (size_t end; (end = received.find('\n')) != std::string::npos;) {
      const std::string line = received.substr(0, end);
      received.erase(0, end + 1);
      if (!line.empty()) {
        *error = line;
        return false;
      }
      if (++registered == names.size()) return true;
    }
  }
}

}  // namespace platform
