#include "sandbox/child_events.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>

#include "base/system_call.h"
#include "sandbox/sandbox_signals.h"

namespace platform {
namespace {

// Takes one pending signal from a signal descriptor.
[[nodiscard]] bool readSignal(int fd, signalfd_siginfo* info) {
  return retryInterrupted([&] { return ::read(fd, info, sizeof *info); }) ==
         static_cast<ssize_t>(sizeof *info);
}

}  // namespace

bool ChildEvents::open(std::string* error) {
  sigset_t childSignal, forwardedSignals;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigemptyset(&forwardedSignals);
  for (int signal : FORWARDED_SIGNALS) sigaddset(&forwardedSignals, signal);
  childEnded_.reset(::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK));
  forwarded_.reset(::signalfd(-1, &forwardedSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!childEnded_.valid() || !forwarded_.valid()) {
    *error = "cannot set up signals: " + errnoText(errno);
    return false;
  }
  return true;
}

ErrorRelay* ChildEvents::add(std::unique_ptr<ErrorRelay> relay) {
  relays_.push_back(std::move(relay));
  return relays_.back().get();
}

ChildEvents::Woken ChildEvents::wait(int timeoutMs, int report, bool forwarded) {
  assert(childEnded_.valid() && forwarded_.valid());
  // In this order: the child signal, the forwarded signals, the report, then
  // one entry per relay. poll() skips negative descriptors.
  std::vector<pollfd> watched = {{childEnded_.get(), POLLIN, 0},
                                 {forwarded ? forwarded_.get() : -1, POLLIN, 0},
                                 {report, POLLIN, 0}};
  for (const auto& relay : relays_) watched.push_back({relay->fd(), POLLIN, 0});
  Woken woken;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int ready = retryInterrupted([&] {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ::poll(watched.data(), watched.size(),
                  timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(left.count(), 0)));
  });
  if (ready <= 0) return woken;
  for (size_t i = 0; i < relays_.size(); ++i) {
    if (watched[3 + i].revents != 0) relays_[i]->pump();
  }
  signalfd_siginfo info;
  // The kernel keeps one pending SIGCHLD however many children ended, and
  // the caller reaps them all, so reading it once is enough.
  woken.childEnded = watched[0].revents != 0 && readSignal(childEnded_.get(), &info);
  if (watched[1].revents != 0 && readSignal(forwarded_.get(), &info)) {
    woken.signal = static_cast<int>(info.ssi_signo);
    woken.signalCode = info.ssi_code;
  }
  woken.reportReady = watched[2].revents != 0;
  return woken;
}

void ChildEvents::pumpAll() {
  for (const auto& relay : relays_) relay->pump();
}

}  // namespace platform
