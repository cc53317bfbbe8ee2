// pelquin against a service manager that cannot answer (fake_registry.h):
// neither one that never answers nor one that closes at once may read as
// "nothing is registered".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/pelquin_run.h"

namespace {

using testkit::FakeRegistry;

ProcessResult pelquin(const std::string& endpoint, const std::vector<std::string>& args) {
  testkit::Launch launch;
  launch.argv = {PELQUIN_PATH};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.environment =
      testkit::withVariable(testkit::currentEnvironment(), "PELQUIN_REGISTRY", endpoint);
  return testkit::runProcess(launch);
}

TEST(RegistryFailure, CheckAndListSayThatTheServiceManagerCouldNotBeAsked) {
  const struct {
    bool silent;
    const char* line;
  } cases[] = {
      {true, "pelquin: Cannot reach the service manager: TIMED_OUT (-15)\n"},
      {false, "pelquin: Cannot reach the service manager: PEER_GONE (-3)\n"},
  };
  for (const auto& c : cases) {
    FakeRegistry registry(c.silent);
    const ProcessResult check = pelquin(registry.endpoint(), {"check", "alpha"});
    EXPECT_EQ(check.err, c.line);
    EXPECT_EQ(check.out, "Service alpha: not found\n");
    EXPECT_EQ(check.exitStatus, 0);

    const ProcessResult list = pelquin(registry.endpoint(), {"list"});
    EXPECT_EQ(list.err, c.line);
    EXPECT_EQ(list.out, "Found 0 services:\n");
    EXPECT_EQ(list.exitStatus, 0);

    // call already reports it in its own words.
    const ProcessResult call = pelquin(registry.endpoint(), {"call", "alpha", "1"});
    EXPECT_EQ(call.err, "pelquin: Service alpha does not exist\n");
    EXPECT_EQ(call.out, "");
    EXPECT_EQ(call.exitStatus, 10);
  }
}

// A name longer than any registered name can be is not registered: the
// answer is known without asking, and the connection stays usable.
TEST(RegistryFailure, ANameTooLongToBeRegisteredIsNotFound) {
  const std::string name(3000, 'n');
  const ProcessResult check = runPelquin({"--empty"}, {"check", name});
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out, "Service " + name + ": not found\n");
  EXPECT_EQ(check.exitStatus, 0);
}

}  // namespace
