// Entry, options, dispatch and the check command, end to end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/pelquin_run.h"

namespace {

using Args = std::vector<std::string>;

// Setup arguments that register one service, alpha. runPelquin takes them separately from
// pelquin's own arguments.
const Args ALPHA{"--service", "alpha=pelquin.test.IAlpha"};

// Checks all three results of a run at once. A stray line on either stream, or a wrong status,
// fails the test even when the other two match.
void expectRun(const ProcessResult& run, const std::string& out, const std::string& err,
               int exitStatus) {
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, err);
  EXPECT_EQ(run.exitStatus, exitStatus);
}

TEST(NoServiceManager, OnlyTheDiagnosticWhateverTheArguments) {
  for (const Args& args : {Args{}, Args{"-h"}, Args{"list"}, Args{"check", "alpha"},
                           Args{"call", "alpha", "1"}, Args{"LIST"}}) {
    // Labels each pass of the loop by its first argument so that a failure points at its case; the
    // empty argument list shows as (none).
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    // With no service manager, the diagnostic and status 20 are the same whatever the arguments:
    // help, an unknown command and a valid call alike.
    expectRun(runPelquin({"--no-service-manager"}, args), "",
              "pelquin: Unable to get default service manager!\n", 20);
  }
}

TEST(Options, AskForTheUsageTextAndNothingElse) {
  expectRun(runPelquin(ALPHA, {}), USAGE, "", 0);
  expectRun(runPelquin(ALPHA, {"-h", "list"}), USAGE, "", 0);
  // "-?" comes back from the parser like an unknown letter but is no error.
  expectRun(runPelquin(ALPHA, {"-?", "call", "alpha", "1"}), USAGE, "", 0);
  // An unknown option prints its diagnostic and the usage, yet exits 0 rather than the usage-error
  // status 10. The command after it is not run.
  expectRun(runPelquin(ALPHA, {"-x", "check", "alpha"}), USAGE, "pelquin: invalid option -- 'x'\n",
            0);
  // In a bundle of letters, h is still honoured and x is still reported.
  expectRun(runPelquin(ALPHA, {"-hx"}), USAGE, "pelquin: invalid option -- 'x'\n", 0);
}

TEST(Options, StopAtTheCommandWordAndAfterDoubleDash) {
  // Option parsing stops at the first non-option word, so -h here goes to list instead of asking
  // for usage.
  expectRun(runPelquin({"--empty"}, {"list", "-h"}), "Found 0 services:\n", "", 0);
  expectRun(runPelquin({"--empty"}, {"--", "list"}), "Found 0 services:\n", "", 0);
  // After the command word, -h is taken as a service name.
  expectRun(runPelquin(ALPHA, {"check", "-h"}), "Service -h: not found\n", "", 0);
}

TEST(Dispatch, UnknownCommandIsAUsageError) {
  // Commands are case-sensitive: LIST is unknown and exits 10.
  expectRun(runPelquin(ALPHA, {"LIST"}), USAGE, "pelquin: Unknown command LIST\n", 10);
  // The diagnostic reaches the shared descriptor before the usage text.
  const ProcessResult merged = runPelquin(ALPHA, {"LIST"}, true);
  // Passing true merges standard error into out, which makes the order of the two writes visible.
  EXPECT_EQ(merged.out, std::string("pelquin: Unknown command LIST\n") + USAGE);
  EXPECT_EQ(merged.exitStatus, 10);
}

TEST(Check, AnswersFoundOrNotFound) {
  expectRun(runPelquin(ALPHA, {"check", "alpha"}), "Service alpha: found\n", "", 0);
  expectRun(runPelquin(ALPHA, {"check", "nosuch"}), "Service nosuch: not found\n", "", 0);
  // Only the first name is looked up.
  expectRun(runPelquin(ALPHA, {"check", "alpha", "nosuch"}), "Service alpha: found\n", "", 0);
  expectRun(runPelquin(ALPHA, {"check", "nosuch", "alpha"}), "Service nosuch: not found\n", "", 0);
}

TEST(Check, WithoutAServiceIsAUsageError) {
  expectRun(runPelquin(ALPHA, {"check"}), USAGE, "pelquin: No service specified for check\n", 10);
}

TEST(Check, EchoesNamesByteForByteAndLooksThemUpAsUtf16) {
  const Args services{"--service", "caf\xc3\xa9=pelquin.test.ICafe", "--service",
                      "\xef\xbf\xbd=pelquin.test.IReplacement"};
  expectRun(runPelquin(services, {"check", "caf\xc3\xa9"}), "Service caf\xc3\xa9: found\n", "", 0);
  expectRun(runPelquin(services, {"check", "cafe"}), "Service cafe: not found\n", "", 0);
  // Invalid UTF-8 is printed back as given; its lookup uses the decoded
  // name, a single U+FFFD, which is registered.
  expectRun(runPelquin(services, {"check", "\xff"}), "Service \xff: found\n", "", 0);
  // The two invalid bytes decode to a name other than the registered one, so this lookup is not
  // found.
  expectRun(runPelquin(services, {"check", "\xff\xfe"}), "Service \xff\xfe: not found\n", "", 0);
}

}  // namespace
