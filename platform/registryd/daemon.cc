// The daemon's process and its event loop: signals, the policy and its
// reloads, the endpoint, and one epoll set that hands the listener's and
// the connections' events to connections.cc.
#include "registryd/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "base/process_setup.h"
#include "base/system_call.h"
#include "base/unique_fd.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "registryd/connections.h"
#include "registryd/daemon_log.h"
#include "registryd/endpoint.h"
#include "registryd/policy.h"
#include "registryd/registry_service.h"

namespace platform {
namespace {

// Caps the events taken from one epoll_wait; any others stay ready and come back on the next wait.
constexpr int EVENTS_PER_WAIT = 64;

// Members are destroyed in reverse order, so connections_ goes first and its destructor runs while
// service_ and log_, which it refers to, still exist; log_ is declared before endpoint_ and
// service_, which are given its address.
class Daemon {
 public:
  // ready_ takes ownership of the readiness descriptor, if any; service_ is given the daemon's
  // effective uid.
  explicit Daemon(const RegistryDaemonOptions& options)
      : options_(options),
        ready_(options.readyFd),
        endpoint_(&log_),
        service_(&log_, ::geteuid()) {}

  [[nodiscard]] int run() {
    std::string failure;
    // On failure connections_ may still be null, so closeAll is reached only after start
    // succeeded, because startServing creates it last.
    if (!start(&failure)) {
      log_.error(failure);
      return 1;
    }
    int status = serve();
    connections_->closeAll();
    endpoint_.close();
    return status;
  }

 private:
  [[nodiscard]] bool start(std::string* failure);
  [[nodiscard]] bool loadPolicy(std::string* failure);
  void reloadPolicy();
  [[nodiscard]] bool startServing(std::string* failure);
  [[nodiscard]] int serve();

  // Held by reference: the caller's options must outlive the daemon, as they do within
  // runRegistryDaemon's single call.
  const RegistryDaemonOptions& options_;
  DaemonLog log_;
  UniqueFd ready_;
  UniqueFd signals_;
  Endpoint endpoint_;
  UniqueFd epoll_;
  RegistryService service_;
  std::unique_ptr<ConnectionSet> connections_;
};

bool Daemon::start(std::string* failure) {
  // Not fatal: the daemon runs on with the limit it has.
  if (const int error = raiseDescriptorSoftLimit(); error != 0) {
    log_.warning("cannot raise the descriptor limit: " + errnoText(error));
  }

  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  // SIGPIPE is left out of this set so that the signalfd reports only these three.
  sigaddset(&blocked, SIGHUP);
  // SIGTERM, SIGINT and SIGHUP arrive through the signalfd. SIGPIPE is
  // blocked so that a log reader that went away cannot kill the registry;
  // sockets are written with MSG_NOSIGNAL anyway.
  sigset_t withPipe = blocked;
  sigaddset(&withPipe, SIGPIPE);
  // The mask must be in place before the signalfd exists; otherwise these signals would still take
  // their default action instead of queuing for the fd.
  if (::sigprocmask(SIG_BLOCK, &withPipe, nullptr) < 0) {
    *failure = "cannot block signals: " + errnoText(errno);
    return false;
  }
  signals_.reset(::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.valid()) {
    *failure = "cannot create a signalfd: " + errnoText(errno);
    return false;
  }
  // The policy is loaded before the endpoint, so a bad policy fails the start before anything
  // listens.
  if (!loadPolicy(failure)) return false;
  // A listener descriptor of 0 or more is adopted as given; a negative one means the endpoint is
  // created from the options' endpoint and mode.
  const bool listening = options_.listenerFd >= 0
                             ? endpoint_.adopt(options_.listenerFd, failure)
                             : endpoint_.create(options_.endpoint, options_.mode, failure);
  return listening && startServing(failure);
}

bool Daemon::loadPolicy(std::string* failure) {
  if (options_.policyPath.empty()) {
    service_.setPolicy(options_.anyoneMayRegister ? Policy::anyone()
                                                  : Policy::builtIn(::geteuid()));
    return true;
  }
  // Loaded into a fresh Policy, so a failed load leaves the service's policy untouched.
  Policy policy;
  if (!Policy::load(options_.policyPath, &policy, failure)) {
    *failure = "bad policy: " + *failure;
    return false;
  }
  service_.setPolicy(std::move(policy));
  return true;
}

// A bad or untrusted file leaves the policy in force as it was: a typo must
// not open the registry to everyone, nor close it to the services that run.
void Daemon::reloadPolicy() {
  if (options_.policyPath.empty()) {
    log_.info("SIGHUP: no policy file to read again; the policy stays " +
              service_.policy().origin());
    return;
  }
  Policy policy;
  std::string failure;
  if (!Policy::load(options_.policyPath, &policy, &failure)) {
    log_.error("kept the policy in force: the new one is bad: " + failure);
    return;
  }
  // Counted before the move, after which policy is moved-from.
  const size_t rules = policy.ruleCount();
  service_.setPolicy(std::move(policy));
  log_.info("read the policy " + options_.policyPath + " again: " + std::to_string(rules) +
            " rules; names already held stay");
}

bool Daemon::startServing(std::string* failure) {
  const int listener = endpoint_.listener();
  int flags = ::fcntl(listener, F_GETFL);
  // Non-blocking, so that acceptWaiting's loop ends on EAGAIN instead of blocking the loop.
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0) {
    *failure = "cannot make the listener non-blocking: " + errnoText(errno);
    return false;
  }
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    *failure = "cannot create an epoll instance: " + errnoText(errno);
    return false;
  }
  epoll_event listenerEvent{EPOLLIN, {.u64 = LISTENER_TOKEN}};
  epoll_event signalEvent{EPOLLIN, {.u64 = SIGNAL_TOKEN}};
  // The fixed tokens 0 and 1 never clash with connection ids, which start at 2; a failure to watch
  // the signalfd reports the same message.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener, &listenerEvent) < 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &signalEvent) < 0) {
    *failure = "cannot watch the listener: " + errnoText(errno);
    return false;
  }
  // Created only once both fds are watched, since it relies on the epoll set already holding the
  // listener.
  connections_ = std::make_unique<ConnectionSet>(epoll_.get(), listener, &service_, &log_);

  const Policy& policy = service_.policy();
  log_.info("listening on " + endpoint_.name() + " (" + endpoint_.origin() +
            "); registration policy " + policy.origin() +
            (policy.fromFile() ? " (" + std::to_string(policy.ruleCount()) + " rules)" : ""));
  // Exactly one byte is written, only after the listener is watched, then the descriptor is
  // closed; a failed write is only a warning.
  if (ready_.valid()) {
    const char byte = 1;
    if (writeAll(ready_.get(), &byte, 1) != STATUS_OK) {
      log_.warning("cannot write to the readiness descriptor: " + errnoText(errno));
    }
    ready_.reset();
  }
  return true;
}

int Daemon::serve() {
  epoll_event events[EVENTS_PER_WAIT];
  for (;;) {
    // The wait's timeout is asked again after a signal: it is the time
    // left to the nearest deadline.
    const int count = retryInterrupted([&] {
      // Inside the lambda, so each retry after EINTR asks for the timeout again.
      return ::epoll_wait(epoll_.get(), events, EVENTS_PER_WAIT, connections_->waitTimeoutMs());
    });
    // Any error other than EINTR ends the loop with status 1, and run then closes everything.
    if (count < 0) {
      log_.error("waiting for events failed: " + errnoText(errno));
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == LISTENER_TOKEN) {
        connections_->acceptWaiting();
      } else if (token == SIGNAL_TOKEN) {
        signalfd_siginfo info;
        ssize_t got = ::read(signals_.get(), &info, sizeof(info));
        // A short or failed read, such as EAGAIN on the non-blocking fd, is skipped.
        if (got != static_cast<ssize_t>(sizeof(info))) continue;
        if (info.ssi_signo == SIGHUP) {
          reloadPolicy();
          continue;
        }
        // Only SIGINT and SIGTERM remain in the set, so anything but SIGHUP stops the daemon with
        // status 0.
        log_.info(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
        return 0;
      } else {
        // Every other token is a connection id.
        connections_->onEvent(token, events[i].events);
      }
    }
    // Runs after every wait, including one that timed out with no events.
    connections_->expireDeadlines();
  }
}

}  // namespace

// The temporary daemon's destructor runs after run returns.
int runRegistryDaemon(const RegistryDaemonOptions& options) { return Daemon(options).run(); }

}  // namespace platform
