// pelquin-sandbox's entry: the command line, then the sandbox (sandbox.h).

#include <unistd.h>

#include <cstring>
#include <string>

#include "ipc/io.h"
#include "platform/status.h"
#include "sandbox/exit_status.h"
#include "sandbox/sandbox.h"
#include "sandbox/sandbox_options.h"

int main(int argc, char** argv) {
  platform::SandboxOptions options;
  std::string error;
  if (!platform::parseSandboxOptions(argc, argv, &options, &error)) {
    const std::string text = "pelquin-sandbox: " + error + "\n" + platform::SANDBOX_USAGE_LINE;
    (void)platform::writeAll(STDERR_FILENO, text.data(), text.size());
    return platform::EXIT_SANDBOX_FAILED;
  }
  if (options.version) {
    const std::string line = std::string("pelquin-sandbox ") + PELQUIN_VERSION + "\n";
    return platform::writeAll(STDOUT_FILENO, line.data(), line.size()) == platform::STATUS_OK
               ? 0
               : platform::EXIT_SANDBOX_FAILED;
  }
  if (options.help) {
    const size_t length = std::strlen(platform::SANDBOX_HELP);
    return platform::writeAll(STDOUT_FILENO, platform::SANDBOX_HELP, length) == platform::STATUS_OK
               ? 0
               : platform::EXIT_SANDBOX_FAILED;
  }
  int status;
  {
    // Leaving the scope stops the helpers and removes the folder, on every
    // path out of run().
    platform::Sandbox sandbox(options, argv);
    status = sandbox.run();
  }
  return status;
}
