// The sandbox's command line read as a unit: every option, and every usage
// error with its exact text (the end-to-end tests show how one is printed).

#include "sandbox/sandbox_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// Wraps the items in brackets with commas between them, so an empty list reads "[]" and {"x","y"}
// reads "[x,y]", which keeps each case's expected text on one line.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return "[" + text + "]";
}

// What was read, in one line: an error, or each setting that differs from
// the default.
std::string outcomeOf(std::vector<std::string> args) {
  // Puts a program name in front, as a real argv has one, so commandIndex counts it: for
  // {"--empty", "--", "true"} the command "true" is argv[3] and the outcome ends "command=3".
  args.insert(args.begin(), "pelquin-sandbox");
  std::vector<char*> argv;
  // The pointers point into the strings held by args, which must outlive the parse and keep its
  // size so that none of them moves.
  for (std::string& arg : args) argv.push_back(arg.data());
  // A real argv ends with a null pointer after argc entries; argc, passed below, does not count
  // it.
  argv.push_back(nullptr);
  SandboxOptions options;
  std::string error;
  if (!parseSandboxOptions(static_cast<int>(args.size()), argv.data(), &options, &error)) {
    return "error: " + error;
  }
  // --help and --version are reported alone, so no other setting is compared for them.
  if (options.help) return "help";
  if (options.version) return "version";
  // Indexed by the enum's value, so this order must follow the declaration order of
  // SandboxOptions::Mode: DEMO, LISTED, EMPTY, NO_SERVICE_MANAGER.
  static const char* const MODES[] = {"demo", "listed", "empty", "none"};
  std::string text = MODES[static_cast<int>(options.mode)];
  std::vector<std::string> services;
  for (const EchoServiceOption& echo : options.echoServices) {
    // "c" is a service without an interface and "c=" one that answers with an empty name; writing
    // "=" whenever hasInterface is set keeps the two apart.
    services.push_back(echo.name + (echo.hasInterface ? "=" + echo.interfaceName : ""));
  }
  if (!services.empty()) text += " services=" + joined(services);
  if (options.withDemo) text += " demo";
  if (!options.runCommands.empty()) text += " run=" + joined(options.runCommands);
  if (!options.waitFor.empty()) text += " wait=" + joined(options.waitFor);
  if (!options.logPath.empty()) text += " log=" + options.logPath;
  // The command index is always shown, so every outcome other than help, version or an error ends
  // with it.
  return text + " command=" + std::to_string(options.commandIndex);
}

// Options after "--" belong to COMMAND ("--empty" there leaves the demo mode), the last --log
// wins, and --help stops reading only when it comes before a bad option.
TEST(SandboxOptions, EveryOptionAndEveryUsageError) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--", "true", "--empty"}, "demo command=2"},
      {{"--empty", "--", "true"}, "empty command=3"},
      {{"--no-service-manager", "--", "true"}, "none command=3"},
      {{"--service", "b=I.b=x", "--service", "a", "--service", "c=", "--service", "=I", "--", "t"},
       "listed services=[b=I.b=x,a,c=,=I] command=10"},
      {{"--empty", "--service", "a", "--", "t"}, "listed services=[a] command=5"},
      {{"--demo", "--service", "a", "--", "t"}, "listed services=[a] demo command=5"},
      {{"--run", "sh one", "--wait-for", "x", "--run", "two", "--wait-for", "y", "--", "t"},
       "demo run=[sh one,two] wait=[x,y] command=10"},
      {{"--log", "-", "--log", "f.log", "--empty", "--", "t"}, "empty log=f.log command=7"},
      {{"--help", "--bogus"}, "help"},
      {{"-h"}, "help"},
      {{"--version", "--bogus"}, "version"},
      {{}, "error: missing -- and COMMAND"},
      {{"--empty"}, "error: missing -- and COMMAND"},
      {{"--empty", "--"}, "error: missing COMMAND after --"},
      {{"true"}, "error: missing -- before COMMAND true"},
      {{"--bogus", "--help"}, "error: unknown option --bogus"},
      {{"-x", "--", "t"}, "error: unknown option -x"},
      {{"--service", "a", "--no-service-manager", "--", "t"},
       "error: --no-service-manager cannot be combined with --service"},
      {{"--empty", "--no-service-manager", "--", "t"},
       "error: --empty cannot be combined with --no-service-manager"},
      {{"--demo", "--empty", "--", "t"}, "error: --demo cannot be combined with --empty"},
      {{"--no-service-manager", "--demo", "--", "t"},
       "error: --demo cannot be combined with --no-service-manager"},
      {{"--no-service-manager", "--run", "x", "--", "t"},
       "error: --run and --wait-for need a service manager"},
      {{"--wait-for", "x", "--no-service-manager", "--", "t"},
       "error: --run and --wait-for need a service manager"},
      {{"--run"}, "error: option --run needs a CMD"},
      {{"--run", "", "--", "t"}, "error: option --run needs a CMD"},
      {{"--wait-for"}, "error: option --wait-for needs a NAME"},
      {{"--wait-for", "", "--", "t"}, "error: option --wait-for needs a NAME"},
      {{"--log"}, "error: option --log needs a FILE"},
      {{"--log", "", "--", "t"}, "error: option --log needs a FILE"},
      {{"--service"}, "error: option --service needs NAME or NAME=INTERFACE"},
  };
  for (const auto& [args, expected] : cases) {
    // The arguments are named so that a failing case can be found among the others.
    EXPECT_EQ(outcomeOf(args), expected) << "for " << joined(args);
  }
}

}  // namespace
}  // namespace platform
