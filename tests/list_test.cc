// The list command, end to end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/pelquin_run.h"

namespace {

TEST(List, EmptyRegistry) {
  const ProcessResult run = runPelquin({"--empty"}, {"list"});
  EXPECT_EQ(run.out, "Found 0 services:\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(List, NumbersServicesWithTheirInterfacesInRegistryOrder) {
  // beta refuses the interface query; gamma answers it with the empty name.
  const std::vector<std::string> services{"--service", "gamma=",    "--service",
                                          "beta",      "--service", "alpha=pelquin.test.IAlpha"};
  const std::string expected =
      "Found 3 services:\n"
      "0\talpha: [pelquin.test.IAlpha]\n"
      "1\tbeta: []\n"
      "2\tgamma: []\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "extra", "-h"}}) {
    const ProcessResult run = runPelquin(services, args);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitStatus, 0);
  }
}

TEST(List, NarrowsNonAsciiNamesAndInterfaces) {
  // U+00E9 repeats the byte before it; U+1F600 is two wide units, so it
  // repeats it twice; a wide unit first adds nothing.
  const ProcessResult run = runPelquin({"--service", "caf\xc3\xa9=I\xc3\xa9t\xc3\xa9", "--service",
                                        "x\xf0\x9f\x98\x80y=\xf0\x9f\x98\x80I"},
                                       {"list"});
  EXPECT_EQ(run.out,
            "Found 2 services:\n"
            "0\tcaff: [IItt]\n"
            "1\txxxy: [I]\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
