// pelquin: lists, checks and calls the services registered with the service
// manager. See docs/commands.md.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "call/call.h"
#include "cli/run_values.h"
#include "cli/usage.h"
#include "inspect/check.h"
#include "inspect/list.h"
#include "platform/ref_base.h"
#include "platform/service_manager.h"
#include "platform/text_output.h"

namespace {

using platform::aerr;
using platform::ServiceManager;
using platform::sp;

using CommandHandler = void (*)(const sp<ServiceManager>&, int, char**, RunValues&);

struct Command {
  const char* word;
  CommandHandler run;
};

// Matched in this order, exactly and case-sensitively.
constexpr Command COMMANDS[] = {
    {"check", runCheck},
    {"list", runList},
    {"call", runCall},
};

// Every option, known or not, only asks for the usage text. Parsing stops at
// the first argument that is not an option ('+' keeps glibc from permuting),
// so dashes after the command word, as in "i32 -1", stay plain arguments.
void readOptions(int argc, char** argv, RunValues& run) {
  // We print our own diagnostic so that it starts with "pelquin: " rather
  // than with whatever path the program was started by.
  opterr = 0;
  for (;;) {
    // glibc answers '?' both for "-?" and for an unknown letter, and sets
    // optopt only for the latter; clearing it first tells the two apart.
    optopt = 0;
    int option = getopt(argc, argv, "+h?");
    if (option == -1) break;
    if (option == '?' && optopt != 0) {
      const char letter = static_cast<char>(optopt);
      aerr << "pelquin: invalid option -- '";
      aerr.write(&letter, 1);
      aerr << "'\n";
    }
    run.usageRequested = true;
  }
}

void dispatch(const sp<ServiceManager>& serviceManager, int argc, char** argv, RunValues& run) {
  const char* word = argv[run.cursor];
  for (const Command& command : COMMANDS) {
    if (std::strcmp(word, command.word) == 0) {
      command.run(serviceManager, argc, argv, run);
      return;
    }
  }
  aerr << "pelquin: Unknown command " << word << "\n";
  failWithUsage(run);
}

}  // namespace

int main(int argc, char** argv) {
  sp<ServiceManager> serviceManager = platform::defaultServiceManager();
  // Whatever reached the C library's stdout while connecting goes out before
  // our own text.
  std::fflush(stdout);

  RunValues run{EXIT_OK, false, optind};
  if (serviceManager == nullptr) {
    aerr << "pelquin: Unable to get default service manager!\n";
    run.exitStatus = EXIT_NO_SERVICE_MANAGER;
    return run.exitStatus;
  }

  readOptions(argc, argv, run);
  if (run.usageRequested || run.cursor >= argc) {
    printUsage();
  } else {
    dispatch(serviceManager, argc, argv, run);
    if (run.usageRequested) printUsage();
  }

  serviceManager.clear();
  return run.exitStatus;
}
