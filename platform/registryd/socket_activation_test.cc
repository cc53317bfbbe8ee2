// pelquin-registryd started as a socket-activating service manager starts
// it: a listening socket as descriptor 3, LISTEN_PID set to the daemon's own
// process id and LISTEN_FDS to the number of sockets.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "ipc/io.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/vector.h"

namespace platform {
namespace {

// What the daemon is told about its own process id.
enum class PidVariable { OWN, OTHER };

class SocketActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/registryd-activation-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    socketPath_ = folder_ + "/registry.sock";
    optionPath_ = folder_ + "/option.sock";
    log_ = folder_ + "/log";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::string command = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  UniqueFd listeningSocket() {
    UniqueFd fd;
    EXPECT_EQ(listenUnix(socketPath_.data(), socketPath_.size(), false, &fd), STATUS_OK);
    return fd;
  }

  // Starts the daemon with `passed` as descriptor 3 and --endpoint
  // optionPath_, and waits for its readiness byte; false when it exited
  // without becoming ready.
  bool start(int passed, PidVariable pid, const char* count = "1") {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return false;
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    // The child may only make async-signal-safe calls, so everything but its
    // own process id is prepared here.
    char pidVariable[32] = "LISTEN_PID=1";
    std::string countVariable = std::string("LISTEN_FDS=") + count;
    std::vector<char*> environment = {pidVariable, countVariable.data(), nullptr};
    const char* argv[] = {REGISTRYD_PATH, "--endpoint", optionPath_.c_str(),
                          "--ready-fd",   "4",          nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (pid == PidVariable::OWN) writeDecimal(::getpid(), pidVariable + 11);
      int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      // Copied out of the way first, since either may already be 3 or 4;
      // dup2 then leaves 3 and 4 open across exec, and only them.
      int socketCopy = ::fcntl(passed, F_DUPFD_CLOEXEC, 10);
      int readyCopy = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 10);
      if (log < 0 || socketCopy < 0 || readyCopy < 0 || ::dup2(log, STDERR_FILENO) < 0 ||
          ::dup2(socketCopy, 3) < 0 || ::dup2(readyCopy, 4) < 0) {
        _exit(99);
      }
      ::execve(REGISTRYD_PATH, const_cast<char**>(argv), environment.data());
      _exit(98);
    }
    writeEnd.reset();
    char byte = 0;
    ssize_t got;
    do {
      got = ::read(readEnd.get(), &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
  }

  static void writeDecimal(pid_t value, char* out) {
    char digits[16];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
  }

  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int waitForExit() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string readLog() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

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

  std::string folder_, socketPath_, optionPath_, log_;
  pid_t pid_ = -1;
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
