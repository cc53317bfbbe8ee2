// What the tests that run the real pelquin-registryd share: starting it in a
// fresh temporary folder and waiting for its readiness byte, ending and
// reaping it, and speaking raw frames to it. Test code only: compiled into
// each test executable that runs the daemon, which defines REGISTRYD_PATH as
// the built daemon's path.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "platform/parcel.h"
#include "platform/string16.h"

namespace platform {

// Reads one byte from `fd`, retrying EINTR: true when it came, false at end of
// file (the writer exited without it) or on an error. This is how a test
// learns that a process it started is ready, never by sleeping.
bool waitForByte(int fd);

// This process's environment, one NAME=VALUE entry each.
std::vector<std::string> currentEnvironment();

// How startDaemon starts pelquin-registryd.
struct DaemonLaunch {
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
};

// Starts the daemon as `launch` says and waits for its readiness byte; false
// when it exited without becoming ready. *pid is the daemon's process id (-1
// when fork failed), to be reaped by the caller. The daemon is killed should
// the calling thread end first, so that a failing test never leaves it behind
// holding the runner's pipes.
bool startDaemon(const DaemonLaunch& launch, pid_t* pid);

// Sends `signal` to `pid` unless it is 0, waits for the process to end and
// returns its exit status, or 128 plus the signal that ended it.
int reap(pid_t pid, int signal = 0);

// A fixture that gives each test a fresh folder /tmp/<prefix>-XXXXXX for the
// daemon's socket and log; afterwards the daemon still named by pid_ is
// killed and the folder removed with all that is in it.
class RegistryDaemonTest : public ::testing::Test {
 protected:
  explicit RegistryDaemonTest(std::string folderPrefix) : folderPrefix_(std::move(folderPrefix)) {}

  void SetUp() override;
  void TearDown() override;

  // reap(pid, signal), forgetting pid_ when it is that daemon.
  int waitFor(pid_t pid, int signal = 0);

  std::string readLog() const;

  std::string folder_, log_;
  pid_t pid_ = -1;

 private:
  std::string folderPrefix_;
};

// Connects to `endpoint`; an invalid descriptor when nobody answers there.
UniqueFd connectTo(const std::string& endpoint);

// Sends one request to the registry on the connected `fd` and waits for its
// reply: the transport's status, or the reply's own. Asserts nothing, so that
// forked children and other threads may use it.
int32_t call(int fd, uint32_t code, const Parcel& data, Parcel* reply);

// The body of a lookup or unregister request.
Parcel nameParcel(const String16& name);

// The body of a register request: `name` for the sender's object `objectId`.
Parcel registerRequest(const String16& name, uint32_t objectId);

int32_t registerName(int fd, const String16& name, uint32_t objectId);

// The object id registered under `name`: 0 for none, -1 when the request
// failed.
int64_t lookup(int fd, const String16& name);

}  // namespace platform
