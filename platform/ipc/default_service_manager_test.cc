// defaultServiceManager() against the real daemon: the process's cached
// reference follows the service manager when it is replaced, and a held one
// outlives its idle connection.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/limits.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/vector.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_client.h"
#include "tests/support/registry_daemon.h"

namespace platform {
namespace {

class DefaultServiceManagerTest : public testkit::RegistryDaemonTest {
 protected:
  // Other users reach the socket through the test's folder.
  DefaultServiceManagerTest()
      : RegistryDaemonTest("default-manager", testkit::TempFolder::Reach::SEARCH) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegistryDaemonTest::SetUp());
    endpoint_ = folder_ + "/registry.sock";
    ASSERT_EQ(::setenv(REGISTRY_ENDPOINT_VARIABLE, endpoint_.c_str(), 1), 0);
  }

  // Starts a daemon on endpoint_ as pid_.
  void startDaemon(std::vector<std::string> arguments = {}) {
    testkit::DaemonLaunch launch;
    launch.endpoint = endpoint_;
    launch.log = log_;
    launch.arguments = std::move(arguments);
    ASSERT_TRUE(testkit::startDaemon(launch, &pid_)) << readLog();
  }

  std::string endpoint_;
};

TEST(RegistryEndpointTest, IsTheVariableWhenItIsSetAndNotEmpty) {
  ASSERT_EQ(::unsetenv(REGISTRY_ENDPOINT_VARIABLE), 0);
  EXPECT_EQ(registryEndpoint(), DEFAULT_REGISTRY_ENDPOINT);
  for (const std::string value : {"", "relative.sock", "/tmp/other.sock"}) {
    ASSERT_EQ(::setenv(REGISTRY_ENDPOINT_VARIABLE, value.c_str(), 1), 0);
    EXPECT_EQ(registryEndpoint(), value.empty() ? DEFAULT_REGISTRY_ENDPOINT : value) << value;
  }
  ASSERT_EQ(::unsetenv(REGISTRY_ENDPOINT_VARIABLE), 0);
}

TEST_F(DefaultServiceManagerTest, FollowsAServiceManagerThatWasReplaced) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const sp<ServiceManager> first = defaultServiceManager();
  ASSERT_NE(first, nullptr);
  Vector<String16> names;
  EXPECT_EQ(first->listServiceNames(&names), STATUS_OK);

  EXPECT_EQ(waitFor(pid_, SIGKILL), 128 + SIGKILL);
  // Nothing answers now, and the cached reference is no answer.
  EXPECT_EQ(defaultServiceManager(), nullptr);

  ASSERT_NO_FATAL_FAILURE(startDaemon());
  testkit::RegistryClient holder(endpoint_);
  ASSERT_EQ(holder.registerName(String16("only.in.the.new.one")), STATUS_OK);
  const sp<ServiceManager> second = defaultServiceManager();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->listServiceNames(&names), STATUS_OK);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], String16("only.in.the.new.one"));
}

TEST_F(DefaultServiceManagerTest, FollowsAReplacementBeforeAnyoneNoticedTheDeath) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const sp<ServiceManager> first = defaultServiceManager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(waitFor(pid_, SIGKILL), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  testkit::RegistryClient holder(endpoint_);
  ASSERT_EQ(holder.registerName(String16("only.in.the.new.one")), STATUS_OK);

  const sp<ServiceManager> next = defaultServiceManager();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next->lookupService(String16("only.in.the.new.one")), nullptr);
}

// A child of fork() gets a connection of its own: the parent's, which it
// inherits, would carry both processes' requests and mix their replies.
TEST_F(DefaultServiceManagerTest, AForkedChildDoesNotShareItsParentsConnection) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  testkit::RegistryClient holder(endpoint_);
  ASSERT_EQ(holder.registerName(String16("shared")), STATUS_OK);
  const sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(manager->lookupService(String16("shared")), nullptr);

  auto lookUpMany = [&] {
    int wrong = 0;
    for (int i = 0; i < 500; ++i) {
      sp<IBinder> found;
      sp<IBinder> none;
      if (manager->lookupService(String16("shared"), &found) != STATUS_OK || found == nullptr ||
          manager->lookupService(String16("absent"), &none) != STATUS_OK || none != nullptr) {
        ++wrong;
      }
    }
    return wrong;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(lookUpMany() == 0 ? 0 : 1);
  EXPECT_EQ(lookUpMany(), 0);
  EXPECT_EQ(testkit::reap(child), 0);
}

// A user at its share of connections has its idle one closed to admit its
// next: a manager whose connection went so asks again on a fresh one. The
// manager's connection must be this process's to test it, so the process
// takes nobody's effective uid while it connects, and again for nobody's
// second connection.
TEST_F(DefaultServiceManagerTest, AskAgainWhenTheDaemonClosedTheIdleConnection) {
  TESTKIT_SKIP_UNLESS_ROOT();
  std::ofstream(folder_ + "/registry.policy") << "allow anyone *\nshare connections-per-user 1\n";
  ASSERT_NO_FATAL_FAILURE(startDaemon({"--policy", folder_ + "/registry.policy"}));
  testkit::RegistryClient holder(endpoint_);
  ASSERT_EQ(holder.registerName(String16("held")), STATUS_OK);

  const uid_t nobody = testkit::nobody().uid;
  ASSERT_EQ(::seteuid(nobody), 0);
  const sp<ServiceManager> manager = connectServiceManager(endpoint_.c_str());
  const bool found = manager != nullptr && manager->lookupService(String16("held")) != nullptr;
  // Answered once the daemon has closed the manager's connection for it.
  const int64_t second = testkit::RegistryClient(endpoint_).lookup(String16("held"));
  const bool closed = manager != nullptr && !manager->isConnected();
  // Still nobody's: root's requests would go over a connection of their own.
  const bool foundAgain = found && manager->lookupService(String16("held")) != nullptr;
  Vector<String16> names;
  const int32_t listed = found ? manager->listServiceNames(&names) : STATUS_OK;
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_TRUE(found);
  ASSERT_EQ(second, 1);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(foundAgain);
  EXPECT_EQ(listed, STATUS_OK);
  EXPECT_EQ(names.size(), 1u);
}

}  // namespace
}  // namespace platform
