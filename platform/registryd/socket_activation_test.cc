// pelquin-registryd started as a socket-activating service manager starts
// it: a listening socket as descriptor 3, LISTEN_PID set to the daemon's own
// process id and LISTEN_FDS to the number of sockets.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.h"
#include "ipc/io.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/vector.h"
#include "tests/support/registry_daemon.h"

namespace platform {
namespace {

using testkit::DaemonLaunch;
using testkit::RegistryDaemonTest;
using testkit::startDaemon;

// What the daemon is told about its own process id.
enum class PidVariable { OWN, OTHER };

class SocketActivationTest : public RegistryDaemonTest {
 protected:
  SocketActivationTest() : RegistryDaemonTest("registryd-activation") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegistryDaemonTest::SetUp());
    socketPath_ = folder_ + "/registry.sock";
    optionPath_ = folder_ + "/option.sock";
  }

  UniqueFd listeningSocket() {
    UniqueFd fd;
    EXPECT_EQ(listenUnix(socketPath_.data(), socketPath_.size(), false, &fd), STATUS_OK);
    return fd;
  }

  // Starts the daemon with `passed` as descriptor 3 and --endpoint
  // optionPath_, in an environment of the two variables alone, and waits for
  // its readiness byte; false when it exited without becoming ready.
  bool start(int passed, PidVariable pid, const char* count = "1") {
    DaemonLaunch launch;
    launch.endpoint = optionPath_;
    launch.log = log_;
    launch.listeningSocket = passed;
    launch.environment = {std::string("LISTEN_FDS=") + count};
    if (pid == PidVariable::OWN) {
      launch.ownPidVariable = "LISTEN_PID";
    } else {
      launch.environment.push_back("LISTEN_PID=1");
    }
    return startDaemon(launch, &pid_);
  }

  int stop() { return waitFor(pid_, SIGTERM); }

  int waitForExit() { return waitFor(pid_); }

  static bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
  }

  // The registry answers a listing on `path`.
  static bool answers(const std::string& path) {
    sp<ServiceManager> manager = connectServiceManager(path.c_str());
    Vector<String16> names;
    return manager != nullptr && manager->listServiceNames(&names) == STATUS_OK && names.empty();
  }

  std::string socketPath_, optionPath_;
};

TEST_F(SocketActivationTest, ServesThePassedSocketAndLeavesItsFile) {
  UniqueFd passed = listeningSocket();
  ASSERT_TRUE(start(passed.get(), PidVariable::OWN)) << readLog();
  passed.reset();

  EXPECT_TRUE(answers(socketPath_));
  // The passed socket replaces the --endpoint option.
  EXPECT_FALSE(exists(optionPath_));
  EXPECT_NE(readLog().find("listening on " + socketPath_ + " (from socket activation)"),
            std::string::npos)
      << readLog();

  EXPECT_EQ(stop(), 0);
  // The file is its maker's: systemd removes it when the socket unit stops.
  EXPECT_TRUE(exists(socketPath_));
}

TEST_F(SocketActivationTest, VariablesMeantForAnotherProcessAreIgnored) {
  UniqueFd passed = listeningSocket();
  ASSERT_TRUE(start(passed.get(), PidVariable::OTHER)) << readLog();
  EXPECT_TRUE(answers(optionPath_));
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(exists(optionPath_));
}

TEST_F(SocketActivationTest, RefusesWhatItCannotServe) {
  UniqueFd listening = listeningSocket();
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(unconnected.valid() && datagram.valid() && file.valid());
  struct Case {
    int fd;
    const char* count;
    const char* logged;
  };
  const Case cases[] = {
      {listening.get(), "2", "LISTEN_FDS=\"2\""},
      {listening.get(), "x", "LISTEN_FDS=\"x\""},
      {unconnected.get(), "1", "not a listening AF_UNIX stream socket"},
      {datagram.get(), "1", "not a listening AF_UNIX stream socket"},
      {file.get(), "1", "which is not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_FALSE(start(c.fd, PidVariable::OWN, c.count));
    EXPECT_EQ(waitForExit(), 1);
    EXPECT_NE(readLog().find(c.logged), std::string::npos) << readLog();
    // It did not fall back to a socket of its own.
    EXPECT_FALSE(exists(optionPath_));
  }
}

}  // namespace
}  // namespace platform
