#include "registryd/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ipc/admission.h"
#include "registryd/registry_service.h"

namespace platform {
namespace {

Credentials peer(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  return Credentials{1, uid, gid, std::move(groups)};
}

bool allowed(const Policy& policy, const char* name, const Credentials& who) {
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

  std::string why;
  EXPECT_TRUE(Policy().mayRegister(String16("x"), peer(1001, 100), &why));
  EXPECT_FALSE(Policy().fromFile());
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

  char path[] = "/tmp/policy-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chmod(path, 0664), 0);
  EXPECT_FALSE(Policy::load(path, &policy, &error));
  EXPECT_EQ(error, std::string(path) + ": users other than root and uid " +
                       std::to_string(::geteuid()) + " can change it (mode 664, owner uid " +
                       std::to_string(::geteuid()) + ")");
  ASSERT_EQ(::chmod(path, 0644), 0);
  EXPECT_TRUE(Policy::load(path, &policy, &error)) << error;
  EXPECT_EQ(policy.ruleCount(), 0u);
  ::unlink(path);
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

// 16 users holding 256 connections each pass the connections that users
// other than root may have (4096 less 64); a seventeenth user still gets in.
TEST(Policy, AtTheDefaultSharesASeventeenthUserIsAdmitted) {
  Admission admission;
  admission.setRules(daemonAdmissionRules(Shares()));
  uint64_t key = 1;
  for (uid_t uid = 1001; uid <= 1016; ++uid) {
    for (int i = 0; i < 256; ++i) (void)admission.admit(uid, key++);
  }
  EXPECT_EQ(admission.open(), 4096u - 64);
  const AdmissionDecision newcomer = admission.admit(1017, key++);
  EXPECT_NE(newcomer.ticket, nullptr);
  EXPECT_EQ(newcomer.eviction, AdmissionEviction::FAIR_SHARE);
  EXPECT_EQ(newcomer.share, (4096u - 64) / 17);
}

}  // namespace
}  // namespace platform
