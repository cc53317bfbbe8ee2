// Names survive a restart of the service manager: a hosting process whose
// daemon was killed registers its names again with the next one, without
// being restarted, and keeps trying a name that someone took meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipc/io.h"
#include "platform/local_service.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/string8.h"
#include "tests/support/registry_client.h"
#include "tests/support/registry_daemon.h"

namespace platform {
namespace {

using testkit::DaemonLaunch;
using testkit::reap;
using testkit::RegistryClient;
using testkit::RegistryDaemonTest;

class Kept : public LocalService {
 public:
  Kept() : LocalService(String16("pelquin.test.IKept")) {}
};

class RestartTest : public RegistryDaemonTest {
 protected:
  RestartTest() : RegistryDaemonTest("restart-test") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegistryDaemonTest::SetUp());
    endpoint_ = folder_ + "/registry.sock";
  }

  void TearDown() override {
    if (host_ > 0) reap(host_, SIGKILL);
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

  // A child that registers "kept" and "dropped", gives "dropped" up, writes
  // "ready" and then one line per outcome its registration listener hears,
  // and serves.
  void startHost() {
    int lines[2];
    ASSERT_EQ(::pipe2(lines, O_CLOEXEC), 0);
    host_ = ::fork();
    ASSERT_GE(host_, 0);
    if (host_ == 0) {
      ::close(lines[0]);
      const int out = lines[1];
      sp<ServiceManager> manager = connectServiceManager(endpoint_.c_str());
      if (!manager) ::_exit(1);
      manager->setRegistrationListener([out](const String16& name, int32_t status) {
        const std::string line =
            std::string(String8::fromUtf16(name).view()) + " " + statusName(status) + "\n";
        (void)writeAll(out, line.data(), line.size());
      });
      const sp<IBinder> service = sp<Kept>::make();
      if (manager->registerService(String16("kept"), service) != STATUS_OK ||
          manager->registerService(String16("dropped"), service) != STATUS_OK ||
          manager->unregisterService(String16("dropped")) != STATUS_OK) {
        ::_exit(2);
      }
      // The names must outlive the manager object.
      manager.clear();
      (void)writeAll(out, "ready\n", 6);
      serveForever();
    }
    ::close(lines[1]);
    lines_.reset(lines[0]);
    ASSERT_EQ(nextLine(), "ready");
  }

  // The host's next line; empty when none comes within ten seconds, so that
  // a host that never registers again fails the test instead of hanging it.
  std::string nextLine() {
    std::string line;
    char byte;
    pollfd ready{lines_.get(), POLLIN, 0};
    while (::poll(&ready, 1, 10000) == 1 && ::read(lines_.get(), &byte, 1) == 1 && byte != '\n') {
      line.push_back(byte);
    }
    return line;
  }

  std::string endpoint_;
  pid_t host_ = -1;
  UniqueFd lines_;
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
  ASSERT_EQ(::kill(host_, SIGSTOP), 0);
  EXPECT_EQ(reap(daemon, SIGKILL), 128 + SIGKILL);
  daemon = startDaemonHere();
  auto squatter = std::make_unique<RegistryClient>(endpoint_);
  ASSERT_EQ(squatter->registerName(String16("kept"), 77), STATUS_OK);
  ASSERT_EQ(::kill(host_, SIGCONT), 0);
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

}  // namespace
}  // namespace platform
