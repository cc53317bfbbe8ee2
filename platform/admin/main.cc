// pelquinctl: the platform's administration program. One command word, then
// that command's own arguments; see man/pelquinctl.1.

#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "diagnose_command.h"
#include "names_command.h"
#include "registry_command.h"
#include "reload_command.h"

namespace platform {
namespace {

// One row of the command table: the word that argv[1] must equal and the entry point that gets the
// rest of the arguments.
struct Command {
  const char* word;
  // The command's lines in the usage text.
  const char* help;
  // Called with argc - 2 and argv + 2, so a command never sees the program name or its own word;
  // what it returns becomes the process's exit status.
  CommandEntry run;
};

// Matched exactly and case-sensitively; a new command is one entry here.
constexpr Command COMMANDS[] = {
    {"names",
     "  names [-0 | --null]  list the registered service names exactly, one per\n"
     "                       line (NUL-separated with -0); a backslash is written\n"
     "                       as \\\\, controls and lone surrogates as \\uXXXX\n",
     runNames},
    {"diagnose",
     "  diagnose             say whether a service manager answers at the endpoint,\n"
     "                       and if not, why: one exit status per cause (30 to 37)\n",
     runDiagnose},
    {"registry",
     "  registry             show who holds each name (pid, uid), each user's use\n"
     "                       of its shares and the recent refusals (root and the\n"
     "                       service manager's own user only)\n",
     runRegistry},
    {"reload",
     "  reload               have the service manager at the endpoint read its\n"
     "                       policy file again (root and its own user only)\n",
     runReload},
};

// Writes the usage line, each command's help lines in table order and the exit-status summary, all
// to standard output.
[[nodiscard]] int printHelp() {
  std::fputs("usage: pelquinctl [--help] COMMAND [ARG...]\n\nCommands:\n", stdout);
  for (const Command& command : COMMANDS) std::fputs(command.help, stdout);
  std::fputs(
      "\n"
      "Exit status: 0 success, 1 output not written, 10 usage error,\n"
      "20 no service manager reached, 21 the service manager's answer failed;\n"
      "reload: 22 the service manager could not be signalled;\n"
      "diagnose: 30 nothing at the endpoint, 31 permission denied, 32 relative\n"
      "PELQUIN_REGISTRY, 33 too long, 34 a folder, 35 not a socket, 36 nothing\n"
      "listens on the socket, 37 no room for a connection.\n",
      stdout);
  // A write error on buffered output may only show up at the flush, so its result decides between
  // success and EXIT_WRITE_FAILED.
  return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_WRITE_FAILED;
}

constexpr const char* USAGE_LINE = "usage: pelquinctl [--help] COMMAND [ARG...]\n";

// Puts the message and then the usage line on standard error, and always returns EXIT_USAGE_ERROR.
[[nodiscard]] int usageError(const std::string& text) {
  reportError(text.c_str());
  std::fputs(USAGE_LINE, stderr);
  return EXIT_USAGE_ERROR;
}

[[nodiscard]] int run(int argc, char** argv) {
  // With only the program name, argv[1] would be the terminating null pointer, so there is no word
  // to match.
  if (argc < 2) return usageError("missing COMMAND");
  const char* word = argv[1];
  // Checked before the table and only as the first word, so a --help after a command word is left
  // to that command.
  if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) return printHelp();
  for (const Command& command : COMMANDS) {
    if (std::strcmp(word, command.word) == 0) return command.run(argc - 2, argv + 2);
  }
  // An unmatched word that starts with '-' is reported as an option rather than a command; for
  // example, "pelquinctl -v" gives "unknown option '-v'".
  if (word[0] == '-') return usageError(std::string("unknown option '") + word + "'");
  return usageError(std::string("unknown command '") + word + "'");
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) { return platform::run(argc, argv); }
