/*
 * Starts pelquin-registryd through spawn, with its standard output and error appended to one log
 * file, an optional listening socket at descriptor 3 and the readiness descriptor just after the
 * ones handed over. refusedStart builds on startDaemon to read an expected refusal. waitForLogText
 * rereads the log whenever inotify reports a change. The fixture makes the folder in SetUp, and
 * TearDown kills whatever daemon pid_ still names before removing the folder.
 */
#include "tests/support/registry_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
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
  // Descriptor 3 holds the socket when one is passed, so readiness moves to 4.
  daemon.readyFd = passing ? 4 : 3;
  daemon.argv = {launch.program, "--endpoint", launch.endpoint, "--ready-fd",
                 std::to_string(daemon.readyFd)};
  daemon.argv.insert(daemon.argv.end(), launch.arguments.begin(), launch.arguments.end());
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

int refusedStart(const DaemonLaunch& launch) {
  pid_t pid = -1;
  if (startDaemon(launch, &pid)) {
    reap(pid, SIGKILL);
    return -1;
  }
  // A pid above 0 means the daemon started and exited without becoming ready; -1 means the log
  // could not be opened or the spawn failed.
  return pid > 0 ? reap(pid) : -1;
}

bool waitForLogText(const std::string& log, const std::string& text) {
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  // The watch is added before the first read, so a write landing between a read and the poll still
  // wakes the poll.
  if (!watch.valid() || ::inotify_add_watch(watch.get(), log.c_str(), IN_MODIFY) < 0) return false;
  for (;;) {
    std::ifstream in(log);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().find(text) != std::string::npos) return true;
    pollfd ready{watch.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return false;
    char events[4096];
    // The events are read only to drain the queue; an EINTR goes on to another read of the file.
    if (::read(watch.get(), events, sizeof(events)) < 0 && errno != EINTR) return false;
  }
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
  // Clearing pid_ keeps TearDown from killing a daemon that is already reaped.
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
