/*
 * Starts test processes with fork and execve and collects what they print. spawn prepares argument
 * and environment arrays and a plan of descriptors before forking, so the child makes only
 * async-signal-safe calls. The child reports any failed set-up step with its errno through a
 * close-on-exec pipe, which the parent reads until exec or failure. A Child owns the pid and the
 * parent's pipe ends; finish drains standard output and error together and then reaps. A Child
 * that is moved over or destroyed while still holding a process kills it with SIGKILL and reaps
 * it. Blocking waits run under a Waiting watchdog.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/system_call.h"
#include "tests/support/watchdog.h"

// Read by currentEnvironment to copy this process's variables.
extern char** environ;

namespace testkit {
namespace {

using platform::UniqueFd;

// Where a child's set-up failed, sent to the parent with errno before the
// child exits.
enum Step : int { DUPLICATE, RESOURCE_LIMIT, GROUPS, GROUP, USER, DIRECTORY, DEATH_SIGNAL, EXEC };

const char* stepName(int step) {
  static const char* const NAMES[] = {"dup2",      "setrlimit", "setgroups", "setresgid",
                                      "setresuid", "chdir",     "prctl",     "execve"};
  return step >= 0 && step <= EXEC ? NAMES[step] : "set-up";
}

// Written raw into the failure pipe; spawn trusts it only when a read returns exactly
// sizeof(Failure) bytes.
struct Failure {
  int step;
  int error;
};

// Both ends are close-on-exec, so a child gets one only through an explicit dup2 in the plan; on
// failure the outputs are untouched and errno is left for describe.
bool makePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd->reset(ends[0]);
  writeEnd->reset(ends[1]);
  return true;
}

std::string describe(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Writes `value` in decimal and a terminating NUL at `out`, which needs room
// for 21 bytes. Async-signal-safe, for a forked child.
void writeDecimal(pid_t value, char* out) {
  // Digits are collected least significant first and then copied in reverse, so 4021 gives "1204"
  // and then "4021\0"; the do-while still writes "0" for a value of 0.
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

// One read of up to 64 KiB, retried on EINTR; false at end of file or on error, which tells finish
// to stop polling that descriptor.
bool readSome(int fd, std::string* sink) {
  char buffer[65536];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  sink->append(buffer, static_cast<size_t>(got));
  return true;
}

Identity nobody() {
  // 65534 is kept for both ids when the lookup fails or finds no entry; the group list stays
  // empty.
  Identity identity{65534, 65534, {}};
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    identity.uid = found->pw_uid;
    identity.gid = found->pw_gid;
  }
  return identity;
}

bool runningAsRoot() { return ::geteuid() == 0; }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Every entry beginning with "NAME=" is dropped before the new one is appended, so duplicates
// vanish; with name "A", "AB=2" survives because it lacks the "A=" prefix.
std::vector<std::string> withVariable(std::vector<std::string> environment, const std::string& name,
                                      const std::string& value) {
  const std::string prefix = name + "=";
  std::erase_if(environment, [&](const std::string& entry) {
    return entry.compare(0, prefix.size(), prefix) == 0;
  });
  environment.push_back(prefix + value);
  return environment;
}

// release takes the pid from other, so other's destructor no longer kills or reaps it.
Child::Child(Child&& other) noexcept
    : pid_(other.release()),
      name_(std::move(other.name_)),
      error_(std::move(other.error_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      ready_(std::move(other.ready_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Ends and reaps whatever process this Child held before taking other's.
    wait(SIGKILL);
    pid_ = other.release();
    name_ = std::move(other.name_);
    error_ = std::move(other.error_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
    ready_ = std::move(other.ready_);
  }
  return *this;
}

// A test that returns early still leaves no process behind.
Child::~Child() { wait(SIGKILL); }

// Reads one byte at a time so nothing past the newline is taken from the pipe. With a null line,
// any first byte means ready. At end of file, the partial text is returned and counts as ready
// only if it is not empty.
bool Child::awaitReady(std::string* line) {
  if (!ready_.valid()) return false;
  const Waiting waiting("readiness from " + name_);
  std::string text;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(ready_.get(), &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (line == nullptr) return true;
    if (byte == '\n') {
      *line = text;
      return true;
    }
    text += byte;
  }
  if (line != nullptr) *line = text;
  return line != nullptr && !text.empty();
}

// Loops over partial writes; a zero or failed write gives false.
bool Child::writeInput(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(input_.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

std::string Child::readLine() {
  const Waiting waiting("a line of output from " + name_);
  std::string line;
  char c;
  for (;;) {
    const ssize_t got = ::read(output_.get(), &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of file, an error and a newline all end the line, so an empty result can also mean the
    // output is closed.
    if (got != 1 || c == '\n') return line;
    line += c;
  }
}

// Both pipes are polled together so a child blocked writing to one cannot stall reading of the
// other. A hang-up also sets revents; readSome then returns false, and that descriptor's fd
// becomes -1. The process is reaped only after both reach end of file.
ProcessResult Child::finish() {
  const Waiting waiting(name_ + " to finish");
  ProcessResult result;
  pollfd fds[2] = {{output_.get(), POLLIN, 0}, {errors_.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors.
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !readSome(fds[i].fd, sinks[i])) fds[i].fd = -1;
    }
  }
  output_.reset();
  errors_.reset();
  result.exitStatus = wait();
  return result;
}

int Child::wait(int signal) {
  if (pid_ <= 0) return -1;
  // release clears pid_, so a second call returns -1.
  return reap(release(), signal);
}

Child spawn(const Launch& launch) {
  Child child;
  if (launch.argv.empty()) {
    child.error_ = "no program to run";
    return child;
  }
  // The child may only make async-signal-safe calls, so everything is
  // prepared here: the argument and environment arrays, and every descriptor
  // the child is to have, as {number in the child, descriptor here}.
  std::vector<std::string> arguments = launch.argv;
  std::vector<std::string> environment = launch.environment;
  // Reserves 21 NULs after "NAME=" so the child can write its own pid in place without allocating;
  // for "PID" the digits start at offset 4.
  size_t pidOffset = 0;
  if (!launch.ownPidVariable.empty()) {
    pidOffset = launch.ownPidVariable.size() + 1;
    environment.push_back(launch.ownPidVariable + "=" + std::string(21, '\0'));
  }
  // These pointers point into arguments and environment, which are not resized afterwards.
  std::vector<char*> argv, envp;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  for (std::string& entry : environment) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  std::vector<std::pair<int, int>> plan = launch.descriptors;
  // A number the caller mapped in descriptors takes precedence over the default pipe for it.
  auto given = [&](int number) {
    return std::any_of(plan.begin(), plan.end(),
                       [&](auto& entry) { return entry.first == number; });
  };
  // The child's ends, closed here once it has its copies.
  UniqueFd inputEnd, outputEnd, errorsEnd, readyEnd;
  // Because of short-circuiting, nothing more is created after the first failure, and its errno is
  // the one reported.
  bool piped = true;
  if (!given(STDIN_FILENO)) {
    if (launch.pipeInput) {
      piped = piped && makePipe(&inputEnd, &child.input_);
    } else {
      inputEnd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      piped = piped && inputEnd.valid();
    }
    plan.emplace_back(STDIN_FILENO, inputEnd.get());
  }
  if (!given(STDOUT_FILENO)) {
    piped = piped && makePipe(&child.output_, &outputEnd);
    plan.emplace_back(STDOUT_FILENO, outputEnd.get());
  }
  if (!given(STDERR_FILENO)) {
    // Merged errors share the stdout write end, so finish reads both streams from output_.
    if (!launch.mergeErrors || !outputEnd.valid()) {
      piped = piped && makePipe(&child.errors_, &errorsEnd);
    }
    plan.emplace_back(STDERR_FILENO, errorsEnd.valid() ? errorsEnd.get() : outputEnd.get());
  }
  if (launch.readyFd >= 0) {
    piped = piped && makePipe(&child.ready_, &readyEnd);
    plan.emplace_back(launch.readyFd, readyEnd.get());
  }
  UniqueFd failureRead, failureWrite;
  // Close-on-exec: a successful execve closes the child's copy, and the parent reads end of file.
  piped = piped && makePipe(&failureRead, &failureWrite);
  if (!piped) {
    child.error_ = describe("pipe2", errno);
    return child;
  }
  int highest = STDERR_FILENO;
  for (const auto& [number, fd] : plan) highest = std::max(highest, number);
  // Allocated before the fork so the child does not allocate.
  std::vector<int> copies(plan.size(), -1);
  const std::vector<gid_t> groups = launch.user ? launch.user->groups : std::vector<gid_t>();

  // Recorded for the check that follows PR_SET_PDEATHSIG.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    child.error_ = describe("fork", errno);
    return child;
  }
  if (pid == 0) {
    // Each step either succeeds or reports itself and ends the child.
    int failureFd = failureWrite.get();
    auto fail = [&failureFd](int step) {
      const Failure failure{step, errno};
      (void)!::write(failureFd, &failure, sizeof failure);
      ::_exit(127);
    };
    // Every descriptor is first copied above the highest number to be
    // given, so that no dup2 below overwrites one still to be copied; dup2
    // then clears close-on-exec on the numbers the child is given.
    failureFd = ::fcntl(failureFd, F_DUPFD_CLOEXEC, highest + 1);
    if (failureFd < 0) ::_exit(127);
    for (size_t i = 0; i < plan.size(); ++i) {
      copies[i] = ::fcntl(plan[i].second, F_DUPFD_CLOEXEC, highest + 1);
      if (copies[i] < 0) fail(DUPLICATE);
    }
    // Every low number becomes close-on-exec, so only those the plan gives survive the exec.
    for (int number = 0; number <= highest; ++number) ::fcntl(number, F_SETFD, FD_CLOEXEC);
    for (size_t i = 0; i < plan.size(); ++i) {
      if (::dup2(copies[i], plan[i].first) < 0) fail(DUPLICATE);
    }
    // Whatever else this process holds stays here.
    ::close_range(static_cast<unsigned>(highest) + 1, UINT_MAX, CLOSE_RANGE_CLOEXEC);

    // A fileLimit of 0 leaves the limit as inherited.
    const rlimit limit{launch.fileLimit, launch.fileLimit};
    if (launch.fileLimit != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail(RESOURCE_LIMIT);
    if (launch.user) {
      // Groups first: once the user is not root, they cannot change.
      if (::setgroups(groups.size(), groups.data()) != 0) fail(GROUPS);
      // The group is set before the user, since an unprivileged process cannot change it
      // afterwards.
      if (::setresgid(launch.user->gid, launch.user->gid, launch.user->gid) != 0) fail(GROUP);
      if (::setresuid(launch.user->uid, launch.user->uid, launch.user->uid) != 0) fail(USER);
    }
    if (!launch.workingDirectory.empty() && ::chdir(launch.workingDirectory.c_str()) != 0) {
      fail(DIRECTORY);
    }
    // After the change of user, which clears the death signal.
    if (launch.killWithParentThread) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(DEATH_SIGNAL);
      // If the parent died before prctl, the signal would never arrive, so the child ends now.
      if (::getppid() != parent) ::_exit(127);
    }
    // The reserved entry was pushed last, so it is the final one in the environment.
    if (pidOffset != 0) writeDecimal(::getpid(), envp[environment.size() - 1] + pidOffset);
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only when it fails.
    fail(EXEC);
  }
  child.pid_ = pid;
  // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole argv[0] is kept.
  child.name_ = launch.argv[0].substr(launch.argv[0].rfind('/') + 1);
  // Only the child holds the write ends now: end of file on the failure
  // pipe means that exec succeeded, and on the others that the child is done.
  failureWrite.reset();
  inputEnd.reset();
  outputEnd.reset();
  errorsEnd.reset();
  readyEnd.reset();
  Failure failure{};
  ssize_t got;
  do {
    // Blocks until the child either execs, which closes the pipe, or writes a Failure and exits.
    got = ::read(failureRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // A full record, a partial one or a read error all mean the launch failed; the child is reaped
  // first.
  if (got != 0) {
    child.wait();
    child.error_ = got == static_cast<ssize_t>(sizeof failure)
                       ? describe(stepName(failure.step), failure.error)
                       : "the child failed before it could be set up";
  }
  return child;
}

ProcessResult runProcess(const Launch& launch) {
  Child child = spawn(launch);
  // On a failed start, the set-up error becomes err and the other fields keep their defaults.
  if (!child.started()) {
    ProcessResult result;
    result.err = child.error();
    return result;
  }
  return child.finish();
}

ProcessResult runProcess(const std::vector<std::string>& argv, bool mergeOutput) {
  Launch launch;
  launch.argv = argv;
  launch.mergeErrors = mergeOutput;
  return runProcess(launch);
}

int reap(pid_t pid, int signal) {
  if (pid <= 0) return -1;
  if (signal != 0) ::kill(pid, signal);
  const Waiting waiting("process " + std::to_string(pid) + " to end");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal death maps to 128 plus the signal, so SIGKILL gives 137; a missing pid or failed
  // waitpid gives -1.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Reads a single byte under the watchdog; false on end of file or error, and byte may be null.
bool awaitByte(int fd, const std::string& what, char* byte) {
  const Waiting waiting(what);
  char got;
  if (platform::retryInterrupted([&] { return ::read(fd, &got, 1); }) != 1) return false;
  if (byte != nullptr) *byte = got;
  return true;
}

}  // namespace testkit
