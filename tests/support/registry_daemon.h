// Running the real pelquin-registryd in a test: started in a fresh temporary
// folder, ready when it says so, ended and reaped by the test.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace testkit {

// The built daemon's path.
extern const char* const REGISTRYD_PROGRAM;

// How startDaemon starts pelquin-registryd.
struct DaemonLaunch {
  // The program: the built daemon, or a copy that another user can run.
  std::string program = REGISTRYD_PROGRAM;
  // Passed as --endpoint.
  std::string endpoint;
  // The file that the daemon's standard output and error are appended to.
  std::string log;
  // The daemon's whole environment.
  std::vector<std::string> environment = currentEnvironment();
  // When not empty, a variable of this name is added to the environment
  // holding the daemon's own process id, which only the child knows.
  std::string ownPidVariable;
  // A socket handed over as descriptor 3, as socket activation hands it over;
  // the readiness descriptor is then 4 instead of 3. -1 for none.
  int listeningSocket = -1;
  // When not 0, caps the daemon's descriptors, hard limit included.
  rlim_t fileLimit = 0;
  // When set, the daemon runs as this user (needs root).
  std::optional<Identity> user;
  // More arguments, after --endpoint and --ready-fd.
  std::vector<std::string> arguments;
};

// Starts the daemon as `launch` says and waits for its readiness byte; false
// when it exited without becoming ready. *pid is the daemon's process id (-1
// when it could not be started), to be reaped by the caller (reap). The
// daemon is killed should the calling thread end first.
bool startDaemon(const DaemonLaunch& launch, pid_t* pid);

// Starts the daemon as `launch` says, expecting it to refuse: its exit
// status, or -1 when it became ready after all (it is then killed), so that
// a daemon that wrongly starts fails the test instead of hanging it.
int refusedStart(const DaemonLaunch& launch);

// Waits until the file `log` holds `text`, for at most 10 seconds, woken by
// inotify as the file grows: how a test learns that the daemon acted on a
// signal.
bool waitForLogText(const std::string& log, const std::string& text);

// A fixture that gives each test a fresh folder /tmp/<prefix>-XXXXXX (folder_)
// for the daemon's socket and log (log_); afterwards the daemon still named by
// pid_ is killed and the folder removed with all that is in it.
class RegistryDaemonTest : public ::testing::Test {
 protected:
  explicit RegistryDaemonTest(std::string folderPrefix,
                              TempFolder::Reach reach = TempFolder::Reach::OWNER)
      : folderPrefix_(std::move(folderPrefix)), reach_(reach) {}

  void SetUp() override;
  void TearDown() override;

  // reap(pid, signal), forgetting pid_ when it is that daemon.
  int waitFor(pid_t pid, int signal = 0);

  std::string readLog() const;

  std::string folder_, log_;
  pid_t pid_ = -1;

 private:
  std::string folderPrefix_;
  TempFolder::Reach reach_;
  std::unique_ptr<TempFolder> temp_;
};

}  // namespace testkit
