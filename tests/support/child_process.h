// The tests' one way to start another program: fork, set up the child's
// descriptors, limits and user, then exec. The child never runs test code
// between fork and exec (it would share the test's connections and locks),
// and makes only async-signal-safe calls there, so any thread may spawn.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace testkit {

// Who a child runs as: setgroups(groups), setresgid(gid), setresuid(uid), in
// that order, before exec. Changing user needs root.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  // The supplementary groups; empty drops them all.
  std::vector<gid_t> groups;
};

// The unprivileged user `nobody` from the user database, 65534 (user and
// group) when there is none, with no supplementary groups.
Identity nobody();

// Whether this process runs as root, and may therefore start a child as
// another user.
bool runningAsRoot();

// Skips the current test unless it runs as root; for cases that start a
// process as another user.
#define TESTKIT_SKIP_UNLESS_ROOT()                                                      \
  do {                                                                                  \
    if (!::testkit::runningAsRoot())                                                    \
      GTEST_SKIP() << "needs root, to run a process as another user (this runs as uid " \
                   << ::getuid() << ")";                                                \
  } while (false)

// This process's environment, one NAME=VALUE entry each.
std::vector<std::string> currentEnvironment();

// `environment` with every entry for `name` replaced by NAME=VALUE.
std::vector<std::string> withVariable(std::vector<std::string> environment, const std::string& name,
                                      const std::string& value);

// What spawn() starts and how.
struct Launch {
  // argv[0] is the program's path; it is not searched for.
  std::vector<std::string> argv;
  // The child's whole environment.
  std::vector<std::string> environment = currentEnvironment();
  // Standard input is /dev/null unless `pipeInput` gives the parent a pipe to
  // it (Child::writeInput, Child::closeInput). Standard output and error are
  // pipes to the parent; with `mergeErrors` both go into the output pipe, so
  // that their relative order shows.
  bool pipeInput = false;
  bool mergeErrors = false;
  // Descriptors handed over at fixed numbers: {number in the child, descriptor
  // here}. They take precedence over the pipes above for 0, 1 and 2. Every
  // other descriptor is closed at exec.
  std::vector<std::pair<int, int>> descriptors;
  // When >= 0, the child's descriptor of this number is the write end of a
  // readiness pipe, which the parent reads with Child::awaitReady.
  int readyFd = -1;
  // When not empty, NAME=PID is added to the environment with the child's own
  // process id, which only the child knows (as LISTEN_PID needs).
  std::string ownPidVariable;
  // When not 0, caps the child's descriptors, hard limit included.
  rlim_t fileLimit = 0;
  // When set, the child drops to this user before exec (needs root).
  std::optional<Identity> user;
  // When not empty, the child's working directory.
  std::string workingDirectory;
  // The child is killed when the thread that spawned it ends (PR_SET_PDEATHSIG),
  // so that a failing test never leaves it behind holding the runner's pipes.
  bool killWithParentThread = true;
};

// What a program that ran to its end left.
struct ProcessResult {
  // The exit status, or 128 + the signal number when a signal ended the
  // process, as a shell reports it; -1 when the program could not be started.
  int exitStatus = -1;
  std::string out;
  // Empty when both streams were merged into `out`; the reason when the
  // program could not be started.
  std::string err;
};

// A started program. Move-only; the destructor kills (SIGKILL) and reaps a
// child that is still running. Its waits are bounded by the watchdog
// (watchdog.h), which names the program when one gives up.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // False when the program could not be started; error() says why.
  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  // The child's process id, -1 once reaped or when it never started.
  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes; -1 where there is none.
  int input() const { return input_.get(); }
  int output() const { return output_.get(); }
  int errors() const { return errors_.get(); }
  int readiness() const { return ready_.get(); }

  // Waits on the readiness pipe: true once a byte arrives, false at its end
  // (the child exited or closed it without a word). With `line`, reads on up
  // to a newline or the end and stores the text without the newline.
  bool awaitReady(std::string* line = nullptr);

  // Writes all of `text` to the child's standard input; false on failure.
  bool writeInput(const std::string& text);
  void closeInput() { input_.reset(); }

  // The next line of standard output without its newline; the rest at end
  // of file.
  std::string readLine();

  // Reads standard output and error to their ends (both at once, so that a
  // child filling either never blocks), then reaps.
  ProcessResult finish();

  // Sends `signal` unless it is 0, waits for the child to end and returns
  // its status as ProcessResult::exitStatus does; -1 when there is no child.
  int wait(int signal = 0);

  // Gives up ownership of the process: the caller reaps it.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  friend Child spawn(const Launch& launch);

  pid_t pid_ = -1;
  std::string name_;  // the program's file name, for the watchdog
  std::string error_;
  platform::UniqueFd input_, output_, errors_, ready_;
};

// Starts `launch.argv[0]` as `launch` says. Reports exec failures: when the
// child could not be set up or exec failed, the returned Child has not
// started and error() names the step and errno.
Child spawn(const Launch& launch);

// Starts the program and runs it to its end; see Launch and Child::finish.
ProcessResult runProcess(const Launch& launch);

// The same with the defaults: the test's environment, /dev/null as input.
ProcessResult runProcess(const std::vector<std::string>& argv, bool mergeOutput = false);

// Appends what one read of `fd` gives to `sink`; false at end of file or on
// an error other than EINTR. For a pipe from a child that poll() found
// readable, so that one read does not block.
bool readSome(int fd, std::string* sink);

// Waits for `pid` to end after sending it `signal` (none when 0); its status
// as ProcessResult::exitStatus gives it, -1 when it cannot be waited for.
int reap(pid_t pid, int signal = 0);

// Reads one byte from `fd`, a pipe on which another process signals, into
// *byte when given: true when one came, false at end of file. `what` names
// the signal for the watchdog.
bool awaitByte(int fd, const std::string& what, char* byte = nullptr);

}  // namespace testkit
