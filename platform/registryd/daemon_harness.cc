/*
 * Implements the helpers that tests use to run the real daemon. startDaemon builds the environment
 * and arguments in the parent, forks, rewires descriptors in the child and execs REGISTRYD_PATH,
 * then blocks on a pipe until the daemon writes its readiness byte or the pipe reaches end of
 * file. reap and RegistryDaemonTest::waitFor collect the exit status, and the fixture makes and
 * removes a folder for each test. call, registerName and lookup send one transaction frame on a
 * connected socket and read the next frame as its reply.
 */
#include "registryd/daemon_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/parcel_access.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/status.h"

extern char** environ;

namespace platform {
namespace {

// The host id that the test's references carry; the daemon only stores it
// and hands it back.
constexpr uint64_t TEST_HOST_ID = 42;

// Writes `value` in decimal and a terminating NUL at `out`, which needs room
// for 21 bytes. Async-signal-safe, for a forked child.
void writeDecimal(pid_t value, char* out) {
  // Digits are gathered least significant first and copied out reversed: for 4021, digits holds
  // 1,2,0,4 and out gets "4021". The do/while still writes "0" for a value of 0.
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

}  // namespace

bool waitForByte(int fd) {
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool startDaemon(const DaemonLaunch& launch, pid_t* pid) {
  const bool passing = launch.listeningSocket >= 0;
  // The passed socket takes descriptor 3, so the readiness pipe moves up to 4.
  const int readyFd = passing ? 4 : 3;
  // The child may only make async-signal-safe calls, so everything but its
  // own process id is prepared here.
  std::vector<std::string> environment = launch.environment;
  // pidDigits is where the value starts, just past "NAME=". For a variable named "ABC" it is 4.
  // The 21 reserved NULs leave room for writeDecimal's digits and terminator, so the child fills
  // them in place without allocating.
  size_t pidDigits = 0;
  if (!launch.ownPidVariable.empty()) {
    pidDigits = launch.ownPidVariable.size() + 1;
    environment.push_back(launch.ownPidVariable + "=" + std::string(21, '\0'));
  }
  std::vector<char*> envp;
  // envp points into environment's strings, so environment must not grow after this; the child
  // writes through environment.back(), which envp also names.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string readyArgument = std::to_string(readyFd);
  const char* argv[] = {REGISTRYD_PATH, "--endpoint",          launch.endpoint.c_str(),
                        "--ready-fd",   readyArgument.c_str(), nullptr};

  int ends[2];
  // O_CLOEXEC keeps both ends out of the daemon except the copy that dup2 places at readyFd, which
  // dup2 leaves open across exec.
  if (::pipe2(ends, O_CLOEXEC) < 0) return false;
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  *pid = ::fork();
  // *pid stays negative here, as the header promises.
  if (*pid < 0) return false;
  if (*pid == 0) {
    if (pidDigits != 0) writeDecimal(::getpid(), environment.back().data() + pidDigits);
    int log = ::open(launch.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Copied out of the way first, since either may already be 3 or 4; dup2
    // then leaves 3 (and 4) open across exec, and only them.
    int readyCopy = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 10);
    int socketCopy = passing ? ::fcntl(launch.listeningSocket, F_DUPFD_CLOEXEC, 10) : -1;
    // Each failure stage gets its own exit status (99 here, 97 for the limit, 98 for exec), so
    // reap tells them apart.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || log < 0 || readyCopy < 0 ||
        (passing && socketCopy < 0) || ::dup2(log, STDOUT_FILENO) < 0 ||
        ::dup2(log, STDERR_FILENO) < 0 || (passing && ::dup2(socketCopy, 3) < 0) ||
        ::dup2(readyCopy, readyFd) < 0) {
      _exit(99);
    }
    // Soft and hard limits are set alike, so the daemon cannot raise its soft limit past
    // fileLimit.
    rlimit limit{launch.fileLimit, launch.fileLimit};
    if (launch.fileLimit != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) < 0) _exit(97);
    ::execve(REGISTRYD_PATH, const_cast<char**>(argv), envp.data());
    _exit(98);
  }
  // Without closing the parent's write end, a daemon that exits without its byte would leave read
  // blocked instead of seeing end of file.
  writeEnd.reset();
  return waitForByte(readEnd.get());
}

int reap(pid_t pid, int signal) {
  if (signal != 0) ::kill(pid, signal);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A process ended by SIGKILL yields 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RegistryDaemonTest::SetUp() {
  std::string folder = "/tmp/" + folderPrefix_ + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in folder's own buffer, so folder holds the real name afterwards.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  folder_ = folder;
  log_ = folder_ + "/log";
}

void RegistryDaemonTest::TearDown() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string command = "rm -rf '" + folder_ + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

int RegistryDaemonTest::waitFor(pid_t pid, int signal) {
  int status = reap(pid, signal);
  // Clearing pid_ keeps TearDown from killing and waiting for a process already reaped.
  if (pid == pid_) pid_ = -1;
  return status;
}

std::string RegistryDaemonTest::readLog() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

UniqueFd connectTo(const std::string& endpoint) {
  UniqueFd fd;
  // The status is not checked; the descriptor left in fd tells the caller whether anyone answered.
  connectUnix(endpoint.data(), endpoint.size(), false, &fd);
  return fd;
}

int32_t call(int fd, uint32_t code, const Parcel& data, Parcel* reply) {
  int32_t status = sendFrame(fd, FRAME_TRANSACTION, REGISTRY_OBJECT_ID, code, 0, data);
  if (status != STATUS_OK) return status;
  FrameHeader header;
  status = receiveFrame(fd, PARCEL_MAX_BYTES, &header, reply);
  if (status != STATUS_OK) return status;
  // A reply carries its status in the header's target field; a frame of any other kind counts as
  // STATUS_BAD_PARCEL.
  return header.kind == FRAME_REPLY ? static_cast<int32_t>(header.target) : STATUS_BAD_PARCEL;
}

Parcel nameParcel(const String16& name) {
  Parcel data;
  data.writeString16(name);
  return data;
}

Parcel registerRequest(const String16& name, uint32_t objectId) {
  Parcel data = nameParcel(name);
  ParcelAccess::writeReference(
      &data, WireReference{REFERENCE_OBJECT, objectId, TEST_HOST_ID, ::geteuid()});
  return data;
}

int32_t registerName(int fd, const String16& name, uint32_t objectId) {
  Parcel reply;
  return call(fd, REGISTRY_REGISTER, registerRequest(name, objectId), &reply);
}

int64_t lookup(int fd, const String16& name) {
  Parcel reply;
  if (call(fd, REGISTRY_LOOKUP, nameParcel(name), &reply) != STATUS_OK) return -1;
  WireReference reference;
  if (ParcelAccess::readReference(reply, &reference) != STATUS_OK) return -1;
  // The unsigned object id is widened, so -1 above never collides with an id.
  return reference.objectId;
}

}  // namespace platform
