#include "registryd/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace platform {
namespace {

PeerCredentials peer(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  return PeerCredentials{1, uid, gid, std::move(groups)};
}

bool allowed(const Policy& policy, const char* name, const PeerCredentials& who) {
  std::string why;
  return policy.mayRegister(String16(name), who, &why);
}

TEST(Policy, FirstMatchingRuleDecidesByUserGroupAndPrefix) {
  Policy policy;
  std::string error;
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
  EXPECT_EQ(policy.shares().connectionsPerUser, Shares().connectionsPerUser);

  EXPECT_TRUE(allowed(policy, "anything", peer(0, 0)));
  EXPECT_TRUE(allowed(policy, "vendor.x", peer(1000, 4242)));
  EXPECT_TRUE(allowed(policy, "vendor.x", peer(1001, 100, {5, 4242})));
  EXPECT_FALSE(allowed(policy, "vendor.secret", peer(1001, 100, {4242})));
  EXPECT_FALSE(allowed(policy, "vendor.x", peer(1001, 100, {5})));
  EXPECT_FALSE(allowed(policy, "vendor", peer(1001, 4242)));
  EXPECT_TRUE(allowed(policy, "settings", peer(1000, 100)));
  EXPECT_FALSE(allowed(policy, "settings2", peer(1000, 100)));
  EXPECT_FALSE(allowed(policy, "settings", peer(1001, 100)));
  EXPECT_TRUE(allowed(policy, "public.x", peer(1001, 100)));

  // Without a file: root and the daemon's own uid, or (the sandbox's) anyone.
  EXPECT_TRUE(allowed(Policy::builtIn(1000), "x", peer(0, 0)));
  EXPECT_TRUE(allowed(Policy::builtIn(1000), "x", peer(1000, 100)));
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
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  Policy policy;
  std::string error;
  EXPECT_FALSE(Policy::load("/no/such/policy", &policy, &error));
  EXPECT_EQ(error, "/no/such/policy: cannot read it: No such file or directory");
}

// Whoever could change the file, or swap it or anything on the way to it,
// could give themselves any name. Each layout is made in a private folder
// {T}; the policy at its path is taken or refused with that reason.
TEST(Policy, IsTakenOnlyWhenNobodyElseCanChangeTheWayToIt) {
  constexpr uid_t OTHER = 4001;  // neither root nor us
  struct Entry {
    const char* path = "";
    char kind = 'f';  // 'd' folder, 'f' file, 'l' link to `target`
    mode_t mode = 0;
    bool other = false;  // owned by OTHER (needs root)
    const char* target = "";
  };
  const std::string ways = " can be written by users other than root and uid {me}";
  const std::string replace = ways + ", who could replace the policy";
  const struct {
    const char* what;
    std::vector<Entry> layout;
    const char* policy;
    std::string refusal;  // after "PATH: "; empty when taken
  } cases[] = {
      {"a private folder", {{"a", 'd', 0755}, {"a/p", 'f', 0644}}, "a/p", ""},
      {"a file others may write",
       {{"a", 'd', 0755}, {"a/p", 'f', 0664}},
       "a/p",
       "users other than root and uid {me} can change it (mode 664, owner uid {me})"},
      {"a file of another user",
       {{"a", 'd', 0755}, {"a/p", 'f', 0644, true}},
       "a/p",
       "users other than root and uid {me} can change it (mode 644, owner uid 4001)"},
      {"a folder of another user",
       {{"a", 'd', 0755, true}, {"a/p", 'f', 0644}},
       "a/p",
       "its folder {T}/a (mode 0755, owner uid 4001)" + replace},
      {"a group-writable folder",
       {{"a", 'd', 0775}, {"a/p", 'f', 0644}},
       "a/p",
       "its folder {T}/a (mode 0775, owner uid {me})" + replace},
      {"a world-writable folder above",
       {{"a", 'd', 0777}, {"a/b", 'd', 0755}, {"a/b/p", 'f', 0644}},
       "a/b/p",
       "the non-sticky folder {T}/a (mode 0777, owner uid {me})" + replace},
      {"a sticky world-writable folder above",
       {{"a", 'd', 01777}, {"a/b", 'd', 0755}, {"a/b/p", 'f', 0644}},
       "a/b/p",
       ""},
      {"a sticky world-writable folder as its own",
       {{"a", 'd', 01777}, {"a/p", 'f', 0644}},
       "a/p",
       "its folder {T}/a (mode 1777, owner uid {me})" + replace},
      {"a link into a private folder",
       {{"a", 'd', 0755}, {"a/p", 'f', 0644}, {"b", 'd', 0755}, {"b/link", 'l', 0, false, "a/p"}},
       "b/link",
       ""},
      {"a link in a folder others may write",
       {{"a", 'd', 0755}, {"a/p", 'f', 0644}, {"o", 'd', 0777}, {"o/link", 'l', 0, false, "a/p"}},
       "o/link",
       "its folder {T}/o (mode 0777, owner uid {me})" + replace},
      {"a link into a folder others may write",
       {{"o", 'd', 0777}, {"o/p", 'f', 0644}, {"b", 'd', 0755}, {"b/link", 'l', 0, false, "o/p"}},
       "b/link",
       "its folder {T}/o (mode 0777, owner uid {me})" + replace},
      {"a link of another user in a sticky folder above",
       {{"a", 'd', 0755}, {"a/p", 'f', 0644}, {"s", 'd', 01777}, {"s/link", 'l', 0, true, "a"}},
       "s/link/p",
       "the link {T}/s/link (owner uid 4001) belongs to a user other than root and uid {me}, who "
       "could replace the policy"},
  };
  const bool root = testkit::runningAsRoot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempFolder temp("policy-test");
    ASSERT_TRUE(temp.valid());
    auto fill = [&](std::string text) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{T}", temp.path()},
                              {"{me}", std::to_string(::geteuid())}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
          text.replace(at, from.size(), to);
      }
      return text;
    };
    bool skip = false;
    for (const Entry& entry : c.layout) {
      const std::string path = temp / entry.path;
      if (entry.kind == 'd') {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      } else if (entry.kind == 'f') {
        std::ofstream(path) << "allow anyone *\n";
      } else {
        ASSERT_EQ(::symlink((temp / entry.target).c_str(), path.c_str()), 0);
      }
      if (entry.kind != 'l') {
        ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0);
      }
      if (entry.other && root) {
        ASSERT_EQ(::lchown(path.c_str(), OTHER, OTHER), 0);
      }
      skip = skip || (entry.other && !root);
    }
    if (skip) continue;  // another user's file needs root
    const std::string path = temp / c.policy;
    Policy policy;
    std::string error;
    const bool taken = Policy::load(path, &policy, &error);
    EXPECT_EQ(taken, c.refusal.empty()) << error;
    EXPECT_EQ(error, c.refusal.empty() ? "" : path + ": " + fill(c.refusal));
    EXPECT_EQ(policy.ruleCount(), taken ? 1u : 0u);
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
  EXPECT_FALSE(allowed(policy, "settings", peer(1000, 0, {0})));
  EXPECT_EQ(policy.shares().namesPerUser, Shares().namesPerUser);
}

}  // namespace
}  // namespace platform
