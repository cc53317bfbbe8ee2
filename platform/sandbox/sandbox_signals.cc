#include "sandbox/sandbox_signals.h"

#include "base/system_call.h"

namespace platform {

bool SandboxSignals::setUp(std::string* error) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : FORWARDED_SIGNALS) {
    sigaddset(&blocked, signal);
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) == 0) {
      ignoredAtStart_[signal] = action.sa_handler == SIG_IGN;
    }
  }
  sigaddset(&blocked, SIGCHLD);
  sigaddset(&blocked, SIGPIPE);
  // Under an ignored SIGCHLD the kernel would reap the children itself and
  // the sandbox could not learn COMMAND's status. COMMAND gets it back.
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  if (::sigprocmask(SIG_BLOCK, &blocked, &originalMask_) != 0 ||
      ::sigaction(SIGCHLD, &defaultAction, &originalChildAction_) != 0) {
    *error = "cannot set up signals: " + errnoText(errno);
    return false;
  }
  return true;
}

void SandboxSignals::restoreInChild() const {
  ::sigaction(SIGCHLD, &originalChildAction_, nullptr);
  ::sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
}

bool SandboxSignals::passesOn(int signal, int code) const {
  return code != SI_KERNEL && signal > 0 && signal < NSIG && !ignoredAtStart_[signal];
}

}  // namespace platform
