/*
 * Tests parsing, first-match decisions and loading of Policy. One test parses a set of rules and
 * checks who may register which names, including the built-in policies; another feeds malformed
 * texts and checks that each error starts with the expected file, line and problem. A third builds
 * folders, files and links in a fresh temporary folder per case and checks that load() accepts the
 * policy only when nobody but root and this uid can change the way to it. The last parses the
 * policy file that ships with the daemon.
 */
#include "registryd/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace platform {
namespace {

// The pid is fixed at 1; the policy looks only at uid, gid and groups.
Credentials peer(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  return Credentials{1, uid, gid, std::move(groups)};
}

// Discards the reason; these tests only check the decision.
bool allowed(const Policy& policy, const char* name, const Credentials& who) {
  std::string why;
  return policy.mayRegister(String16(name), who, &why);
}

TEST(Policy, FirstMatchingRuleDecidesByUserGroupAndPrefix) {
  Policy policy;
  std::string error;
  // "allow user root *" resolves root by name through the user database.
  ASSERT_TRUE(
      Policy::parse("# services of the machine\n"
                    "allow user root *\n"
                    "deny group 4242 vendor.secret   # not even the vendor's group\n"
                    "allow group 4242 vendor.*\n"
                    "\tallow user 1000 settings\n"
                    "allow anyone public.*\n"
                    "share names-per-user 7\n",
                    "p", &policy, &error))
      << error;
  EXPECT_EQ(policy.ruleCount(), 5u);
  EXPECT_EQ(policy.shares().namesPerUser, 7u);
  // A share the file does not set keeps its default.
  EXPECT_EQ(policy.shares().connectionsPerUser, Shares().connectionsPerUser);

  EXPECT_TRUE(allowed(policy, "anything", peer(0, 0)));
  EXPECT_TRUE(allowed(policy, "vendor.x", peer(1000, 4242)));
  EXPECT_TRUE(allowed(policy, "vendor.x", peer(1001, 100, {5, 4242})));
  // The deny line comes before "allow group 4242 vendor.*", so the first match refuses
  // vendor.secret even though the later prefix rule would allow it.
  EXPECT_FALSE(allowed(policy, "vendor.secret", peer(1001, 100, {4242})));
  EXPECT_FALSE(allowed(policy, "vendor.x", peer(1001, 100, {5})));
  // "vendor" is shorter than the prefix "vendor.", so no rule matches and the answer is no.
  EXPECT_FALSE(allowed(policy, "vendor", peer(1001, 4242)));
  EXPECT_TRUE(allowed(policy, "settings", peer(1000, 100)));
  // An exact rule matches only the whole name, not names it begins.
  EXPECT_FALSE(allowed(policy, "settings2", peer(1000, 100)));
  EXPECT_FALSE(allowed(policy, "settings", peer(1001, 100)));
  EXPECT_TRUE(allowed(policy, "public.x", peer(1001, 100)));

  // Without a file: root and the daemon's own uid, or (the sandbox's) anyone.
  EXPECT_TRUE(allowed(Policy::builtIn(1000), "x", peer(0, 0)));
  EXPECT_TRUE(allowed(Policy::builtIn(1000), "x", peer(1000, 100)));
  // The built-in policy looks only at the uid, so membership in group 0 does not help.
  EXPECT_FALSE(allowed(Policy::builtIn(1000), "x", peer(1001, 0, {0})));
  EXPECT_TRUE(allowed(Policy::anyone(), "x", peer(1001, 100)));
}

TEST(Policy, ABadFileIsRefusedNamingItsLineAndProblem) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"allow user root *\npermit anyone *\n", "f:2: unknown word 'permit'"},
      {"allow user no-such-user-here x\n", "f:1: user 'no-such-user-here' does not exist"},
      {"\n\nallow group no-such-group-here x\n", "f:3: group 'no-such-group-here' does not exist"},
      {"allow anyone vendor*.x\n", "f:1: '*' may only end a prefix"},
      {"allow user root\n", "f:1: the rule names no service names"},
      {"deny anyone a b\n", "f:1: one rule takes one name or prefix; 'b' is one too many"},
      {"allow root x\n", "f:1: expected 'allow user USER NAMES'"},
      {"share names-per-user lots\n", "f:1: share names-per-user wants a number from 0 to"},
      {"share connections 5000\n", "f:1: share connections wants a number from 1 to 4096"},
      {"share speed 5\n", "f:1: expected 'share KEY NUMBER'"},
      {"share connections 10\nshare reserved-for-root 10\n", "f: reserved-for-root (10) must be"},
  };
  for (const auto& c : cases) {
    Policy policy;
    std::string error;
    EXPECT_FALSE(Policy::parse(c.text, "f", &policy, &error)) << c.text;
    // rfind() at position 0 tests for a prefix, so each case gives only the start of the message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  Policy policy;
  std::string error;
  EXPECT_FALSE(Policy::load("/no/such/policy", &policy, &error));
  EXPECT_EQ(error, "/no/such/policy: cannot read it: No such file or directory");
}

// Whoever could change the file, or swap it or anything on the way to it,
// could give themselves any name. Each layout is made in a private folder
// {T} from "KIND PATH MODE-OR-TARGET" entries (d a folder, f a file, l a
// link; a kind with '*' belongs to uid 4001, which needs root); the policy
// at its path is taken, or refused with that reason.
TEST(Policy, IsTakenOnlyWhenNobodyElseCanChangeTheWayToIt) {
  // The reasons, after "PATH: ", with {me} for our uid.
  const auto changes = [](const std::string& file) {
    return "users other than root and uid {me} can change it (" + file + ")";
  };
  const auto swaps = [](const std::string& way) {
    return way +
           " can be written by users other than root and uid {me}, who could replace the policy";
  };
  // Per the cases, a sticky world-writable folder is accepted further up the way but refused as
  // the policy's own folder, and a link is judged by its owner and by the folders on both sides of
  // it.
  const struct {
    const char* layout;
    const char* policy;
    std::string refusal;  // empty when taken
  } cases[] = {
      {"d a 755; f a/p 644", "a/p", ""},
      {"d a 755; f a/p 664", "a/p", changes("mode 664, owner uid {me}")},
      {"d a 755; f* a/p 644", "a/p", changes("mode 644, owner uid 4001")},
      {"d* a 755; f a/p 644", "a/p", swaps("its folder {T}/a (mode 0755, owner uid 4001)")},
      {"d a 775; f a/p 644", "a/p", swaps("its folder {T}/a (mode 0775, owner uid {me})")},
      {"d a 777; d a/b 755; f a/b/p 644", "a/b/p",
       swaps("the non-sticky folder {T}/a (mode 0777, owner uid {me})")},
      {"d a 1777; d a/b 755; f a/b/p 644", "a/b/p", ""},
      {"d a 1777; f a/p 644", "a/p", swaps("its folder {T}/a (mode 1777, owner uid {me})")},
      {"d a 755; f a/p 644; d b 755; l b/link a/p", "b/link", ""},
      {"d a 755; f a/p 644; d o 777; l o/link a/p", "o/link",
       swaps("its folder {T}/o (mode 0777, owner uid {me})")},
      {"d o 777; f o/p 644; d b 755; l b/link o/p", "b/link",
       swaps("its folder {T}/o (mode 0777, owner uid {me})")},
      {"d a 755; f a/p 644; d s 1777; l* s/link a", "s/link/p",
       "the link {T}/s/link (owner uid 4001) belongs to a user other than root and uid {me}, who "
       "could replace the policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    // Layouts with a '*' need lchown() to uid 4001, which only root may do, so they are skipped
    // otherwise.
    if (std::strchr(c.layout, '*') != nullptr && !testkit::runningAsRoot()) continue;
    testkit::TempFolder temp("policy-test");
    ASSERT_TRUE(temp.valid());
    std::istringstream entries(c.layout);
    for (std::string entry; std::getline(entries, entry, ';');) {
      std::string kind, name, last;
      std::istringstream(entry) >> kind >> name >> last;
      const std::string path = temp / name;
      if (kind[0] == 'l') {
        ASSERT_EQ(::symlink((temp / last).c_str(), path.c_str()), 0);
      } else {
        ASSERT_TRUE(kind[0] == 'f' ? bool(std::ofstream(path) << "allow anyone *\n")
                                   : ::mkdir(path.c_str(), 0700) == 0);
        ASSERT_EQ(::chmod(path.c_str(), std::stoul(last, nullptr, 8)), 0);
      }
      // lchown() changes the link itself rather than its target; a plain kind of one letter needs
      // no owner change.
      ASSERT_TRUE(kind.size() == 1 || ::lchown(path.c_str(), 4001, 4001) == 0);
    }
    std::string refusal = c.refusal;
    // Fills in {T} and {me}, which are only known at run time.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{T}", temp.path()},
                                   {"{me}", std::to_string(::geteuid())}}) {
      for (size_t at; (at = refusal.find(from)) != std::string::npos;) {
        refusal.replace(at, from.size(), to);
      }
    }
    const std::string path = temp / c.policy;
    Policy policy;
    std::string error;
    // Taken exactly when no refusal is expected, and then the error must stay empty.
    EXPECT_EQ(Policy::load(path, &policy, &error), refusal.empty());
    EXPECT_EQ(error, refusal.empty() ? "" : path + ": " + refusal);
  }
}

// The file that the installed units start the daemon with.
TEST(Policy, TheInstalledPolicyLetsOnlyRootRegister) {
  Policy policy;
  std::string error;
  // Parsed rather than loaded: the checkout's modes follow the umask.
  std::ifstream in(DEFAULT_POLICY_PATH);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(Policy::parse(text, DEFAULT_POLICY_PATH, &policy, &error)) << error;
  EXPECT_TRUE(allowed(policy, "settings", peer(0, 0)));
  // Refused for a uid other than root even with group 0, so membership does not stand in for root.
  EXPECT_FALSE(allowed(policy, "settings", peer(1000, 0, {0})));
  EXPECT_EQ(policy.shares().namesPerUser, Shares().namesPerUser);
}

}  // namespace
}  // namespace platform
