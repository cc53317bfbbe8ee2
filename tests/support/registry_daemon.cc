#include "tests/support/registry_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/unique_fd.h"

namespace testkit {

const char* const REGISTRYD_PROGRAM = REGISTRYD_PATH;

bool startDaemon(const DaemonLaunch& launch, pid_t* pid) {
  *pid = -1;
  const platform::UniqueFd log(
      ::open(launch.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log.valid()) return false;
  const bool passing = launch.listeningSocket >= 0;
  Launch daemon;
  daemon.readyFd = passing ? 4 : 3;
  daemon.argv = {REGISTRYD_PROGRAM, "--endpoint", launch.endpoint, "--ready-fd",
                 std::to_string(daemon.readyFd)};
  daemon.environment = launch.environment;
  daemon.ownPidVariable = launch.ownPidVariable;
  daemon.descriptors = {{STDOUT_FILENO, log.get()}, {STDERR_FILENO, log.get()}};
  if (passing) daemon.descriptors.emplace_back(3, launch.listeningSocket);
  daemon.fileLimit = launch.fileLimit;
  daemon.user = launch.user;
  Child child = spawn(daemon);
  if (!child.started()) return false;
  const bool ready = child.awaitReady();
  *pid = child.release();
  return ready;
}

void RegistryDaemonTest::SetUp() {
  temp_ = std::make_unique<TempFolder>(folderPrefix_, reach_);
  ASSERT_TRUE(temp_->valid());
  folder_ = temp_->path();
  log_ = folder_ + "/log";
}

void RegistryDaemonTest::TearDown() {
  if (pid_ > 0) waitFor(pid_, SIGKILL);
  EXPECT_TRUE(temp_->remove()) << folder_;
}

int RegistryDaemonTest::waitFor(pid_t pid, int signal) {
  const int status = reap(pid, signal);
  if (pid == pid_) pid_ = -1;
  return status;
}

std::string RegistryDaemonTest::readLog() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testkit
