// Names survive a restart of the service manager: a hosting process
// (restart-host) whose daemon was killed registers its names again with the
// next one, without being restarted, and keeps trying a name that someone
// took meanwhile.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_client.h"
#include "tests/support/registry_daemon.h"

namespace platform {
namespace {

using testkit::DaemonLaunch;
using testkit::reap;
using testkit::RegistryClient;
using testkit::RegistryDaemonTest;

class RestartTest : public RegistryDaemonTest {
 protected:
  RestartTest() : RegistryDaemonTest("restart-test") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegistryDaemonTest::SetUp());
    endpoint_ = folder_ + "/registry.sock";
  }

  void TearDown() override {
    host_.wait(SIGKILL);
    RegistryDaemonTest::TearDown();
  }

  pid_t startDaemonHere() {
    DaemonLaunch launch;
    launch.endpoint = endpoint_;
    launch.log = log_;
    pid_t pid = -1;
    EXPECT_TRUE(testkit::startDaemon(launch, &pid)) << readLog();
    return pid;
  }

  // Starts restart-host (see there) and waits for its "ready" line.
  void startHost() {
    testkit::Launch launch;
    launch.argv = {RESTART_HOST_PATH, endpoint_};
    launch.descriptors = {{STDERR_FILENO, STDERR_FILENO}};
    host_ = testkit::spawn(launch);
    ASSERT_TRUE(host_.started()) << host_.error();
    ASSERT_EQ(nextLine(), "ready");
  }

  // The host's next line; empty when none comes within ten seconds, so that
  // a host that never registers again fails the test instead of hanging it.
  std::string nextLine() {
    std::string line;
    char byte;
    pollfd ready{host_.output(), POLLIN, 0};
    while (::poll(&ready, 1, 10000) == 1 && ::read(host_.output(), &byte, 1) == 1 && byte != '\n') {
      line.push_back(byte);
    }
    return line;
  }

  std::string endpoint_;
  testkit::Child host_;
};

TEST_F(RestartTest, AHostRegistersItsNamesAgainWithTheNextDaemon) {
  pid_t daemon = startDaemonHere();
  ASSERT_NO_FATAL_FAILURE(startHost());
  RegistryClient before(endpoint_);
  const int64_t object = before.lookup(String16("kept"));
  ASSERT_GT(object, 0);

  EXPECT_EQ(reap(daemon, SIGKILL), 128 + SIGKILL);
  daemon = startDaemonHere();
  EXPECT_EQ(nextLine(), "kept OK");
  RegistryClient after(endpoint_);
  EXPECT_EQ(after.lookup(String16("kept")), object);
  // Given up before the restart: not registered again.
  EXPECT_EQ(after.lookup(String16("dropped")), 0);
  EXPECT_EQ(reap(daemon, SIGTERM), 0);
}

TEST_F(RestartTest, ANameTakenMeanwhileIsTriedAgainUntilItIsFree) {
  pid_t daemon = startDaemonHere();
  ASSERT_NO_FATAL_FAILURE(startHost());
  // The host is held still while the daemon is replaced and another process
  // takes its name, so that the squatter is surely first.
  ASSERT_EQ(::kill(host_.pid(), SIGSTOP), 0);
  // kill() only asks; the host is still until waitpid() says it stopped.
  int stopped = 0;
  ASSERT_EQ(::waitpid(host_.pid(), &stopped, WUNTRACED), host_.pid());
  ASSERT_TRUE(WIFSTOPPED(stopped));
  EXPECT_EQ(reap(daemon, SIGKILL), 128 + SIGKILL);
  daemon = startDaemonHere();
  auto squatter = std::make_unique<RegistryClient>(endpoint_);
  ASSERT_EQ(squatter->registerName(String16("kept"), 77), STATUS_OK);
  ASSERT_EQ(::kill(host_.pid(), SIGCONT), 0);
  EXPECT_EQ(nextLine(), "kept NAME_TAKEN");
  squatter.reset();
  EXPECT_EQ(nextLine(), "kept OK");
  RegistryClient observer(endpoint_);
  const int64_t object = observer.lookup(String16("kept"));
  EXPECT_GT(object, 0);
  EXPECT_NE(object, 77);
  EXPECT_NE(readLog().find("registered \"kept\""), std::string::npos);
  EXPECT_EQ(reap(daemon, SIGTERM), 0);
}

// Under socket activation the socket outlives the daemon: the host
// connects again at once, its request waits in the socket's backlog, and the
// next daemon given the same socket answers it.
TEST_F(RestartTest, UnderSocketActivationTheNextDaemonGetsTheNamesAtOnce) {
  UniqueFd socket;
  ASSERT_EQ(listenUnix(endpoint_.data(), endpoint_.size(), false, &socket), STATUS_OK);
  DaemonLaunch launch;
  launch.endpoint = folder_ + "/unused.sock";
  launch.log = log_;
  launch.listeningSocket = socket.get();
  launch.environment = {"LISTEN_FDS=1"};
  launch.ownPidVariable = "LISTEN_PID";
  pid_t daemon = -1;
  ASSERT_TRUE(testkit::startDaemon(launch, &daemon)) << readLog();
  ASSERT_NO_FATAL_FAILURE(startHost());
  RegistryClient before(endpoint_);
  const int64_t object = before.lookup(String16("kept"));
  ASSERT_GT(object, 0);

  EXPECT_EQ(reap(daemon, SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(testkit::startDaemon(launch, &daemon)) << readLog();
  EXPECT_EQ(nextLine(), "kept OK");
  RegistryClient after(endpoint_);
  EXPECT_EQ(after.lookup(String16("kept")), object);
  EXPECT_EQ(reap(daemon, SIGTERM), 0);
}

}  // namespace
}  // namespace platform
