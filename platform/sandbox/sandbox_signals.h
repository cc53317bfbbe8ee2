// The signals as the sandbox takes them: it stays single-threaded and waits
// for SIGCHLD, to reap, and for SIGINT, SIGTERM and SIGHUP, to pass them on
// to COMMAND, instead of being ended by them.
#pragma once

#include <signal.h>

#include <string>

namespace platform {

// The signals that the sandbox waits for and passes on to COMMAND.
inline constexpr int FORWARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

class SandboxSignals {
 public:
  // Blocks the waited signals and makes SIGCHLD's action the default, noting
  // what the sandbox was started with. Blocks SIGPIPE too, so that a
  // standard error whose reader has gone fails the write instead of ending
  // the sandbox; children get the mask they were meant to have. False with a
  // one-line reason in *error when that fails.
  [[nodiscard]] bool setUp(std::string* error);

  // In a freshly forked child that runs the user's program: the signal mask
  // and SIGCHLD action that the sandbox was started with. The other
  // dispositions were never changed.
  void restoreInChild() const;

  // Whether `signal`, which the sandbox received with si_code `code`, goes
  // on to COMMAND: not one that the terminal sent to the whole foreground
  // group (Ctrl-C, a hang-up), which has reached COMMAND already and would
  // make a program that cleans up on the first one stop short on the second;
  // nor one that the sandbox was started ignoring.
  bool passesOn(int signal, int code) const;

 private:
  sigset_t originalMask_;
  struct sigaction originalChildAction_;
  bool ignoredAtStart_[NSIG] = {};
};

}  // namespace platform
