// pelquin-sandbox: runs a command against a private service manager.
//
// The sandbox forks its helpers: the service manager (the daemon's loop, no
// exec) and one host process for all the services; then one `sh -c` per
// --run command, and COMMAND. Its own process stays single-threaded, so
// forking without exec is safe, and after COMMAND starts it only waits for
// signals: SIGCHLD to reap, and SIGINT, SIGTERM and SIGHUP to pass on to
// COMMAND. It is a child subreaper, so whatever COMMAND and the --run
// commands leave running becomes its child: when COMMAND ends, all of that
// is ended (SIGTERM, then SIGKILL after the grace), then the helpers are
// stopped and reaped and the temporary folder is removed.
//
// The helpers write to the --log file or to /dev/null, never to COMMAND's
// streams; the sandbox itself writes one line to standard error when it
// fails, and nothing otherwise.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/path_safety.h"
#include "base/unique_fd.h"
#include "ipc/io.h"
#include "platform/hosting.h"
#include "platform/limits.h"
#include "platform/local_service.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"
#include "registryd/daemon.h"
#include "sandbox/demo_services.h"
#include "sandbox/echo_service.h"
#include "sandbox/sandbox_options.h"

namespace platform {
namespace {

// The sandbox's own exit statuses, as env(1) has them.
constexpr int EXIT_SANDBOX_FAILED = 125;
constexpr int EXIT_CANNOT_RUN = 126;
constexpr int EXIT_NOT_FOUND = 127;

// How long the helpers, and what COMMAND left behind, get to go after SIGTERM
// before they are killed. They normally go at once; the bound only keeps a
// wedged one from holding the sandbox open.
constexpr long STOP_GRACE_MILLISECONDS = 2000;

// How long COMMAND waits for each --wait-for NAME.
constexpr int WAIT_FOR_MILLISECONDS = 10000;

// The signals that the sandbox waits for instead of being ended by.
constexpr int FORWARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Where COMMAND never sees it: the one line of a failure, on standard error.
void reportFailure(const std::string& text) {
  const std::string line = "pelquin-sandbox: " + text + "\n";
  // Nothing else can be done when standard error cannot be written.
  (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

// Makes a close-on-exec pipe for the child to signal through, then forks.
// Returns fork()'s result, or -1 after reporting why there is no child.
pid_t forkWithPipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    reportFailure(std::string("cannot create a pipe: ") + std::strerror(errno));
    return -1;
  }
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) reportFailure(std::string("cannot fork: ") + std::strerror(errno));
  return pid;
}

// Reads up to `size` bytes, stopping early only at end of file.
ssize_t readFully(int fd, void* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, static_cast<char*>(bytes) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int exitStatusOf(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return WEXITSTATUS(waitStatus);
}

// A fresh folder of our own (0700, so only this user reaches the socket in
// it) under $TMPDIR, or /tmp. Its path is made absolute, so that the
// endpoint still holds for a COMMAND that changes its working folder.
bool makeFolder(std::string* folder) {
  const char* base = ::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/pelquin-sandbox.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  char absolute[PATH_MAX];
  if (::realpath(pattern.c_str(), absolute) == nullptr) {
    const int error = errno;
    ::rmdir(pattern.c_str());
    errno = error;
    return false;
  }
  *folder = absolute;
  return true;
}

// The services that the host registers, in order.
std::vector<std::pair<std::string, sp<IBinder>>> servicesFor(const SandboxOptions& options) {
  std::vector<std::pair<std::string, sp<IBinder>>> services;
  if (options.mode == SandboxOptions::Mode::DEMO || options.withDemo) {
    services.emplace_back("echo", sp<EchoService>::make(String16("pelquin.demo.IEcho")));
    services.emplace_back("settings", sp<SettingsService>::make());
    services.emplace_back("counter", sp<CounterService>::make());
    services.emplace_back("clock", sp<ClockService>::make());
  }
  {
    for (const EchoServiceOption& wanted : options.echoServices) {
      sp<IBinder> echo =
          wanted.hasInterface
              ? sp<IBinder>(sp<EchoService>::make(String16(wanted.interfaceName.c_str())))
              : sp<IBinder>(EchoService::withoutInterface());
      services.emplace_back(wanted.name, std::move(echo));
    }
  }
  return services;
}

class Sandbox {
 public:
  Sandbox(const SandboxOptions& options, char** argv) : options_(options), argv_(argv) {}
  ~Sandbox() {
    stopDescendants();
    stopHelpers();
  }

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Everything from the signal set-up to COMMAND's end; the exit status.
  int run();

 private:
  bool setUpSignals();
  bool openOutputs();
  bool startServiceManager();
  bool startHost();
  bool startRunCommands();
  bool waitForNames();
  int runCommand();
  // Passes a signal on to COMMAND, unless COMMAND has it already.
  void forward(const siginfo_t& info);
  // Reaps every child that has ended, without waiting; records COMMAND's
  // status when it is among them.
  void reapEnded();
  // SIGTERM to every child that is not a helper (the --run commands, and
  // whatever COMMAND and they left behind, which the subreaper made ours),
  // a bounded wait, SIGKILL to those still there, until none is left.
  void stopDescendants();
  // SIGTERM to the helpers, a bounded wait, SIGKILL to those still there;
  // then the socket and the folder go. Safe to call more than once.
  void stopHelpers();
  // Puts a freshly forked child back into the signal state that the sandbox
  // was started with.
  void restoreSignals();

  // The start of a helper's life in the child: it dies with the sandbox,
  // keeps out of the terminal's signals and COMMAND's streams.
  void becomeHelper();

  const SandboxOptions& options_;
  char** const argv_;
  const pid_t sandboxPid_ = ::getpid();

  sigset_t waitedSignals_;
  sigset_t originalMask_;
  struct sigaction originalChildAction_;
  bool ignoredAtStart_[NSIG] = {};

  UniqueFd devNull_;
  UniqueFd helperOutput_;
  std::string folder_;
  std::string endpoint_;
  pid_t daemon_ = -1;
  pid_t host_ = -1;
  pid_t command_ = -1;
  int commandWaitStatus_ = 0;
};

int Sandbox::run() {
  if (!setUpSignals() || !openOutputs()) return EXIT_SANDBOX_FAILED;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    reportFailure(std::string("cannot become a subreaper: ") + std::strerror(errno));
    return EXIT_SANDBOX_FAILED;
  }
  if (!makeFolder(&folder_)) {
    reportFailure(std::string("cannot create a temporary folder: ") + std::strerror(errno));
    return EXIT_SANDBOX_FAILED;
  }
  endpoint_ = folder_ + "/registry.sock";
  if (endpoint_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    reportFailure("socket path too long (set TMPDIR to a shorter folder): " + endpoint_);
    return EXIT_SANDBOX_FAILED;
  }
  if (options_.mode != SandboxOptions::Mode::NO_SERVICE_MANAGER) {
    if (!startServiceManager()) return EXIT_SANDBOX_FAILED;
    const bool hasServices = options_.mode == SandboxOptions::Mode::DEMO ||
                             options_.mode == SandboxOptions::Mode::LISTED;
    if (hasServices && !startHost()) return EXIT_SANDBOX_FAILED;
  }
  if (::setenv(REGISTRY_ENDPOINT_VARIABLE, endpoint_.c_str(), 1) != 0) {
    reportFailure(std::string("cannot set ") + REGISTRY_ENDPOINT_VARIABLE + ": " +
                  std::strerror(errno));
    return EXIT_SANDBOX_FAILED;
  }
  if (!startRunCommands() || !waitForNames()) return EXIT_SANDBOX_FAILED;
  return runCommand();
}

bool Sandbox::setUpSignals() {
  sigemptyset(&waitedSignals_);
  for (int signal : FORWARDED_SIGNALS) {
    sigaddset(&waitedSignals_, signal);
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) == 0) {
      ignoredAtStart_[signal] = action.sa_handler == SIG_IGN;
    }
  }
  sigaddset(&waitedSignals_, SIGCHLD);
  // Under an ignored SIGCHLD the kernel would reap the children itself and
  // the sandbox could not learn COMMAND's status. COMMAND gets it back.
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  if (::sigprocmask(SIG_BLOCK, &waitedSignals_, &originalMask_) != 0 ||
      ::sigaction(SIGCHLD, &defaultAction, &originalChildAction_) != 0) {
    reportFailure(std::string("cannot set up signals: ") + std::strerror(errno));
    return false;
  }
  return true;
}

bool Sandbox::openOutputs() {
  devNull_.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull_.valid()) {
    reportFailure(std::string("cannot open /dev/null: ") + std::strerror(errno));
    return false;
  }
  if (options_.logPath.empty()) {
    helperOutput_.reset(::fcntl(devNull_.get(), F_DUPFD_CLOEXEC, 0));
  } else if (options_.logPath == "-") {
    helperOutput_.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  } else {
    helperOutput_ = openForAppend(options_.logPath);
  }
  if (!helperOutput_.valid()) {
    const int error = errno;
    reportFailure("cannot open " + options_.logPath + ": " + std::strerror(error) +
                  (error == ELOOP || error == EPERM
                       ? " (a link or another user's file in a folder that others can write)"
                       : ""));
    return false;
  }
  return true;
}

void Sandbox::becomeHelper() {
  // The sandbox is single-threaded, so the parent-death signal cannot be
  // tied to a thread that ends early. The check after it closes the window
  // in which the sandbox died before the signal was armed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != sandboxPid_) ::_exit(EXIT_SANDBOX_FAILED);
  // A group of its own: Ctrl-C at the terminal reaches COMMAND, not the
  // services it is talking to.
  ::setpgid(0, 0);
  if (::dup2(devNull_.get(), STDIN_FILENO) < 0 || ::dup2(helperOutput_.get(), STDOUT_FILENO) < 0 ||
      ::dup2(helperOutput_.get(), STDERR_FILENO) < 0) {
    ::_exit(EXIT_SANDBOX_FAILED);
  }
}

bool Sandbox::startServiceManager() {
  UniqueFd readyRead, readyWrite;
  daemon_ = forkWithPipe(&readyRead, &readyWrite);
  if (daemon_ < 0) return false;
  if (daemon_ == 0) {
    becomeHelper();
    readyRead.reset();
    // The daemon watches SIGTERM and SIGINT through a descriptor while they
    // stay blocked, as the sandbox left them; their dispositions must not
    // be "ignore", which the sandbox may have been started with.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &defaultAction, nullptr);
    ::sigaction(SIGINT, &defaultAction, nullptr);
    RegistryDaemonOptions daemonOptions;
    daemonOptions.endpoint = endpoint_;
    // Its folder is private: whoever reaches the socket was let in on purpose.
    daemonOptions.anyoneMayRegister = true;
    daemonOptions.readyFd = readyWrite.release();
    const int status = runRegistryDaemon(daemonOptions);
    flushTextOutput();
    ::_exit(status);
  }
  readyWrite.reset();
  char ready = 0;
  if (readFully(readyRead.get(), &ready, 1) != 1) {
    reportFailure("the service manager did not start" +
                  (options_.logPath.empty() ? std::string() : " (see " + options_.logPath + ")"));
    return false;
  }
  return true;
}

bool Sandbox::startHost() {
  UniqueFd readyRead, readyWrite;
  host_ = forkWithPipe(&readyRead, &readyWrite);
  if (host_ < 0) return false;
  if (host_ == 0) {
    becomeHelper();
    readyRead.reset();
    // The host ends by SIGTERM's default action. Its serving threads start
    // with the first registration and inherit this mask, so it is cleared
    // before.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signal : FORWARDED_SIGNALS) ::sigaction(signal, &defaultAction, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // A host may serve many clients; the library leaves the descriptor
    // limit to the program. Failing to raise it only lowers the host's
    // connection total.
    (void)raiseDescriptorLimit();
    // One line back to the sandbox: empty once every service is registered,
    // the reason otherwise.
    std::string line = "\n";
    // The names stay registered for as long as this connection is open,
    // which is the rest of the host's life.
    sp<ServiceManager> manager = connectServiceManager(endpoint_.c_str());
    if (manager == nullptr) line = "the service host cannot reach the service manager\n";
    for (const auto& [name, service] : servicesFor(options_)) {
      if (manager == nullptr) break;
      const int32_t status = manager->registerService(String16(name.c_str()), service);
      if (status != STATUS_OK) {
        line = "cannot register service '" + name + "': " + statusName(status) + "\n";
        break;
      }
    }
    if (writeAll(readyWrite.get(), line.data(), line.size()) != STATUS_OK || line != "\n") {
      flushTextOutput();
      ::_exit(EXIT_SANDBOX_FAILED);
    }
    readyWrite.reset();
    serveForever();
  }
  readyWrite.reset();
  // A reason is one short line; anything longer is cut.
  char text[512];
  const ssize_t size = readFully(readyRead.get(), text, sizeof text);
  const std::string line(text, size > 0 ? static_cast<size_t>(size) : 0);
  if (line == "\n") return true;
  if (line.empty() || line.back() != '\n') {
    reportFailure("the service host did not start");
  } else {
    reportFailure(line.substr(0, line.size() - 1));
  }
  return false;
}

void Sandbox::restoreSignals() {
  ::sigaction(SIGCHLD, &originalChildAction_, nullptr);
  ::sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
}

bool Sandbox::startRunCommands() {
  for (const std::string& command : options_.runCommands) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      reportFailure(std::string("cannot fork: ") + std::strerror(errno));
      return false;
    }
    if (pid == 0) {
      // The user's own service: it ends with the sandbox even when the
      // sandbox is killed, and writes where the helpers write.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != sandboxPid_) ::_exit(EXIT_SANDBOX_FAILED);
      restoreSignals();
      if (::dup2(devNull_.get(), STDIN_FILENO) < 0 ||
          ::dup2(helperOutput_.get(), STDOUT_FILENO) < 0 ||
          ::dup2(helperOutput_.get(), STDERR_FILENO) < 0) {
        ::_exit(EXIT_SANDBOX_FAILED);
      }
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(EXIT_CANNOT_RUN);
    }
  }
  return true;
}

bool Sandbox::waitForNames() {
  if (options_.waitFor.empty()) return true;
  sp<ServiceManager> manager = connectServiceManager(endpoint_.c_str());
  if (manager == nullptr) {
    reportFailure("cannot reach the service manager");
    return false;
  }
  for (const std::string& name : options_.waitFor) {
    sp<IBinder> service;
    const int32_t status =
        manager->waitForService(String16(name.c_str()), WAIT_FOR_MILLISECONDS, &service);
    if (status == STATUS_TIMED_OUT) {
      reportFailure("'" + name + "' was not registered within " +
                    std::to_string(WAIT_FOR_MILLISECONDS / 1000) + " seconds");
      return false;
    }
    if (status != STATUS_OK) {
      reportFailure("cannot wait for '" + name + "': " + statusName(status));
      return false;
    }
  }
  return true;
}

int Sandbox::runCommand() {
  // Carries errno from a failed exec; end of file means the exec happened.
  UniqueFd execRead, execWrite;
  char** const command = argv_ + options_.commandIndex;
  command_ = forkWithPipe(&execRead, &execWrite);
  if (command_ < 0) return EXIT_SANDBOX_FAILED;
  if (command_ == 0) {
    // COMMAND starts as the sandbox did: same mask, same SIGCHLD action; the
    // other dispositions were never changed.
    restoreSignals();
    ::execvp(command[0], command);
    const int error = errno;
    (void)writeAll(execWrite.get(), &error, sizeof error);  // the sandbox reports it
    ::_exit(EXIT_NOT_FOUND);
  }
  execWrite.reset();
  int error = 0;
  if (readFully(execRead.get(), &error, sizeof error) == sizeof error) {
    int status = 0;
    while (::waitpid(command_, &status, 0) < 0 && errno == EINTR) {
    }
    command_ = -1;
    if (error == ENOENT) {
      reportFailure(std::string(command[0]) + ": command not found");
      return EXIT_NOT_FOUND;
    }
    reportFailure(std::string("cannot run ") + command[0] + ": " + std::strerror(error));
    return EXIT_CANNOT_RUN;
  }

  while (command_ > 0) {
    siginfo_t info;
    if (::sigwaitinfo(&waitedSignals_, &info) < 0) continue;  // EINTR only
    if (info.si_signo == SIGCHLD) {
      reapEnded();
    } else {
      forward(info);
    }
  }
  return exitStatusOf(commandWaitStatus_);
}

void Sandbox::forward(const siginfo_t& info) {
  // A signal that the terminal sent to the foreground group (Ctrl-C, a
  // hang-up) has reached COMMAND already; sending it twice would make a
  // program that cleans up on the first one stop short on the second.
  if (info.si_code == SI_KERNEL || ignoredAtStart_[info.si_signo]) return;
  ::kill(command_, info.si_signo);
}

void Sandbox::reapEnded() {
  int status = 0;
  pid_t pid;
  // Every child, the adopted ones included, so that none stays a zombie.
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == command_) {
      command_ = -1;
      commandWaitStatus_ = status;
    } else if (pid == daemon_) {
      daemon_ = -1;
    } else if (pid == host_) {
      host_ = -1;
    }
  }
}

// The pids whose parent is this process, from /proc.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t size = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (size <= 0) continue;
    text[size] = '\0';
    // "pid (comm) state ppid ...": comm may hold anything but ends at the
    // last ')'.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2 &&
        std::to_string(parent) == self) {
      children.push_back(pid);
    }
  }
  ::closedir(proc);
  return children;
}

void Sandbox::stopDescendants() {
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += STOP_GRACE_MILLISECONDS / 1000;
  deadline.tv_nsec += (STOP_GRACE_MILLISECONDS % 1000) * 1000000;
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  std::vector<pid_t> told;
  for (;;) {
    reapEnded();
    std::vector<pid_t> left;
    for (pid_t pid : ownChildren()) {
      if (pid != daemon_ && pid != host_ && pid != command_) left.push_back(pid);
    }
    if (left.empty()) return;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long remaining = (deadline.tv_sec - now.tv_sec) * 1000000000L + deadline.tv_nsec - now.tv_nsec;
    for (pid_t pid : left) {
      // An orphan's children become ours as it goes, and get the same.
      if (remaining <= 0) {
        ::kill(pid, SIGKILL);
      } else if (std::find(told.begin(), told.end(), pid) == told.end()) {
        ::kill(pid, SIGTERM);
        told.push_back(pid);
      }
    }
    // Woken by the next child's end; the bound lets the grace run out.
    const long step = std::min(std::max(remaining, 0L), 100000000L);
    const timespec wait = {0, step > 0 ? step : 10000000L};
    ::sigtimedwait(&childSignal, nullptr, &wait);
  }
}

void Sandbox::stopHelpers() {
  if (host_ > 0) ::kill(host_, SIGTERM);
  if (daemon_ > 0) ::kill(daemon_, SIGTERM);
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += STOP_GRACE_MILLISECONDS / 1000;
  deadline.tv_nsec += (STOP_GRACE_MILLISECONDS % 1000) * 1000000;
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  for (;;) {
    reapEnded();
    if (host_ <= 0 && daemon_ <= 0) break;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long remaining = (deadline.tv_sec - now.tv_sec) * 1000000000L + deadline.tv_nsec - now.tv_nsec;
    if (remaining <= 0) break;
    const timespec wait = {remaining / 1000000000L, remaining % 1000000000L};
    ::sigtimedwait(&childSignal, nullptr, &wait);
  }
  for (pid_t* helper : {&host_, &daemon_}) {
    if (*helper <= 0) continue;
    ::kill(*helper, SIGKILL);
    while (::waitpid(*helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    *helper = -1;
  }
  // The daemon removes its socket when it stops cleanly, not when killed, and
  // never its lock; the folder and all in it were the sandbox's own.
  if (!endpoint_.empty()) {
    ::unlink(endpoint_.c_str());
    ::unlink((endpoint_ + ".lock").c_str());
  }
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  folder_.clear();
  endpoint_.clear();
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) {
  platform::SandboxOptions options;
  std::string error;
  if (!platform::parseSandboxOptions(argc, argv, &options, &error)) {
    const std::string text = "pelquin-sandbox: " + error + "\n" + platform::SANDBOX_USAGE_LINE;
    (void)platform::writeAll(STDERR_FILENO, text.data(), text.size());
    return platform::EXIT_SANDBOX_FAILED;
  }
  if (options.version) {
    const std::string line = std::string("pelquin-sandbox ") + PELQUIN_VERSION + "\n";
    return platform::writeAll(STDOUT_FILENO, line.data(), line.size()) == platform::STATUS_OK
               ? 0
               : platform::EXIT_SANDBOX_FAILED;
  }
  if (options.help) {
    const size_t length = std::strlen(platform::SANDBOX_HELP);
    return platform::writeAll(STDOUT_FILENO, platform::SANDBOX_HELP, length) == platform::STATUS_OK
               ? 0
               : platform::EXIT_SANDBOX_FAILED;
  }
  int status;
  {
    // Leaving the scope stops the helpers and removes the folder, on every
    // path out of run().
    platform::Sandbox sandbox(options, argv);
    status = sandbox.run();
  }
  return status;
}
