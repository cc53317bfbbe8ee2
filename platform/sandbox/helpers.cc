#include "sandbox/helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/path_safety.h"
#include "base/system_call.h"
#include "ipc/io.h"
#include "platform/hosting.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"
#include "sandbox/demo_services.h"
#include "sandbox/echo_service.h"
#include "sandbox/exit_status.h"
#include "sandbox/fork_with_report.h"
#include "sandbox/sandbox_signals.h"

namespace platform {

void becomeHelper(const HelperSetup& setup, const char* name) {
  // The sandbox is single-threaded, so the parent-death signal cannot be
  // tied to a thread that ends early. The check after it closes the window
  // in which the sandbox died before the signal was armed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != setup.sandboxPid) ::_exit(EXIT_SANDBOX_FAILED);
  // A group of its own: Ctrl-C at the terminal reaches COMMAND, not the
  // services it is talking to.
  ::setpgid(0, 0);
  if (::dup2(setup.input.get(), STDIN_FILENO) < 0 ||
      ::dup2(setup.output.get(), STDOUT_FILENO) < 0 ||
      ::dup2(setup.output.get(), STDERR_FILENO) < 0) {
    ::_exit(EXIT_SANDBOX_FAILED);
  }
  ::prctl(PR_SET_NAME, name);
}

void unblockHelperSignals() {
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  for (int signal : FORWARDED_SIGNALS) ::sigaction(signal, &defaultAction, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// The services that the host registers, in order.
std::vector<std::pair<std::string, sp<IBinder>>> servicesFor(const SandboxOptions& options) {
  std::vector<std::pair<std::string, sp<IBinder>>> services;
  if (options.mode == SandboxOptions::Mode::DEMO || options.withDemo) {
    services.emplace_back("echo", sp<EchoService>::make(String16("pelquin.demo.IEcho")));
    services.emplace_back("settings", sp<SettingsService>::make());
    services.emplace_back("counter", sp<CounterService>::make());
    services.emplace_back("clock", sp<ClockService>::make());
  }
  for (const EchoServiceOption& wanted : options.echoServices) {
    sp<IBinder> echo =
        wanted.hasInterface
            ? sp<IBinder>(sp<EchoService>::make(String16(wanted.interfaceName.c_str())))
            : sp<IBinder>(EchoService::withoutInterface());
    services.emplace_back(wanted.name, std::move(echo));
  }
  return services;
}

// The host's life in the child: registers every service, tells the sandbox
// on `report`, then serves until it is stopped.
[[noreturn]] void runServiceHost(const SandboxOptions& options, const std::string& endpoint,
                                 UniqueFd report) {
  // The host ends by SIGTERM's default action. Its serving threads start
  // with the first registration and inherit the mask, so it is cleared
  // before.
  unblockHelperSignals();

  // A host may serve many clients; the library leaves the descriptor limit
  // to the program. Failing to raise it only lowers the host's connection
  // total.
  (void)raiseDescriptorLimit();
  // One line back to the sandbox: empty once every service is registered,
  // the reason otherwise.
  std::string line = "\n";
  // The names stay registered for as long as this connection is open, which
  // is the rest of the host's life.
  sp<ServiceManager> manager = connectServiceManager(endpoint.c_str());
  if (manager == nullptr) line = "the service host cannot reach the service manager\n";
  for (const auto& [name, service] : servicesFor(options)) {
    if (manager == nullptr) break;
    const int32_t status = manager->registerService(String16(name.c_str()), service);
    if (status != STATUS_OK) {
      line = "cannot register service '" + name + "': " + statusName(status) + "\n";
      break;
    }
  }
  if (writeAll(report.get(), line.data(), line.size()) != STATUS_OK || line != "\n") {
    flushTextOutput();
    ::_exit(EXIT_SANDBOX_FAILED);
  }
  report.reset();
  serveForever();
}

}  // namespace

bool HelperSetup::open(const std::string& path, std::string* error) {
  sandboxPid = ::getpid();
  logPath = path;
  input.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!input.valid()) {
    *error = "cannot open /dev/null: " + errnoText(errno);
    return false;
  }
  if (logPath.empty()) {
    output.reset(::fcntl(input.get(), F_DUPFD_CLOEXEC, 0));
  } else if (logPath == "-") {
    output.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  } else {
    output = openForAppend(logPath);
  }
  if (!output.valid()) {
    const int failure = errno;
    *error = "cannot open " + logPath + ": " + errnoText(failure) +
             (failure == ELOOP || failure == EPERM
                  ? " (a link or another user's file in a folder that others can write)"
                  : "");
    return false;
  }
  return true;
}

RegistryDaemonOptions registryOptionsFor(const SandboxOptions& /*options*/,
                                         const std::string& endpoint) {
  RegistryDaemonOptions daemonOptions;
  daemonOptions.endpoint = endpoint;
  // Its folder is private: whoever reaches the socket was let in on purpose.
  daemonOptions.anyoneMayRegister = true;
  return daemonOptions;
}

bool startServiceManager(const HelperSetup& setup, RegistryDaemonOptions daemonOptions, pid_t* pid,
                         std::string* error) {
  UniqueFd ready;
  *pid = forkWithReport(&ready, error);
  if (*pid < 0) return false;
  if (*pid == 0) {
    becomeHelper(setup, "sandbox-manager");
    // The daemon watches SIGTERM and SIGINT through a descriptor while they
    // stay blocked, as the sandbox left them; their dispositions must not be
    // "ignore", which the sandbox may have been started with.
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &defaultAction, nullptr);
    ::sigaction(SIGINT, &defaultAction, nullptr);
    daemonOptions.readyFd = ready.release();
    const int status = runRegistryDaemon(daemonOptions);
    flushTextOutput();
    ::_exit(status);
  }
  if (readReport(ready.get(), 1).size() != 1) {
    *error = "the service manager did not start" +
             (setup.logPath.empty() ? std::string() : " (see " + setup.logPath + ")");
    return false;
  }
  return true;
}

bool startServiceHost(const HelperSetup& setup, const SandboxOptions& options,
                      const std::string& endpoint, ChildEvents* events, SandboxChildren* children,
                      std::string* error) {
  UniqueFd errorsEnd;
  std::unique_ptr<ErrorRelay> relay = ErrorRelay::open(setup.output.get(), &errorsEnd, error);
  if (relay == nullptr) return false;
  UniqueFd ready;
  children->host = forkWithReport(&ready, error);
  if (children->host < 0) return false;
  if (children->host == 0) {
    becomeHelper(setup, "sandbox-host");
    if (::dup2(errorsEnd.get(), STDERR_FILENO) < 0) ::_exit(EXIT_SANDBOX_FAILED);
    runServiceHost(options, endpoint, std::move(ready));
  }
  errorsEnd.reset();
  children->watched.emplace_back("the service host", children->host, true,
                                 events->add(std::move(relay)));
  // Its standard error is passed on while it registers, so that it cannot
  // block on a full pipe before it reports.
  while (!events->wait(-1, ready.get()).reportReady) {
  }
  // A reason is one short line; anything longer is cut.
  const std::string line = readReport(ready.get(), 512);
  if (line == "\n") return true;
  if (!line.empty() && line.back() == '\n') {
    *error = line.substr(0, line.size() - 1);
    return false;
  }
  // Without a line the host is ending: it closes the pipe only after one.
  int status = 0;
  (void)retryInterrupted([&] { return ::waitpid(children->host, &status, 0); });
  WatchedChild& host = children->watched.back();
  host.ended = true;
  host.waitStatus = status;
  children->host = -1;
  events->pumpAll();
  *error = earlyEndReport(host, "before its services were registered");
  return false;
}

}  // namespace platform
