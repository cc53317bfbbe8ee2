#include "raw_servers.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "host_clients.h"
#include "ipc/io.h"
#include "platform/status.h"

namespace hostbench {
namespace {

// These servers get no signal but SIGKILL, so no call of theirs is
// interrupted, and a failed wait is simply made again.

[[noreturn]] void serveOneShotPerCpu(int listener) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([epoll, listener] {
      char buffer[MESSAGE];
      for (;;) {
        epoll_event ready;
        if (::epoll_wait(epoll, &ready, 1, -1) != 1) continue;
        if (ready.data.fd == listener) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) continue;
          epoll_event connection{EPOLLIN | EPOLLONESHOT, {.fd = fd}};
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &connection);
          continue;
        }
        const int fd = ready.data.fd;
        if (::recv(fd, buffer, MESSAGE, MSG_WAITALL) != MESSAGE ||
            ::send(fd, buffer, MESSAGE, MSG_NOSIGNAL) != MESSAGE) {
          ::close(fd);
          continue;
        }
        epoll_event again{EPOLLIN | EPOLLONESHOT, {.fd = fd}};
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &again);
      }
    });
  }
  for (;;) ::pause();
}

// Sends back what a nonblocking connection holds, until a receive comes
// short, which means it emptied the socket: then an edge-triggered watch
// gives an event for whatever comes next. False when the connection is done
// with: its client closed, or did not take a reply whole (ours wait for each
// reply before they send again, so a reply always finds room).
bool echo(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return false;
    if (::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) return false;
    if (static_cast<size_t>(got) < sizeof(buffer)) return true;
  }
}

// One event of a single-threaded server: a client to accept, watched for
// `watchFor`, or a connection to echo. Closing a connection takes it out of
// the epoll set.
void onEvent(int epoll, int listener, const epoll_event& ready, uint32_t watchFor) {
  if (ready.data.fd == listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    epoll_event connection{watchFor, {.fd = fd}};
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &connection) != 0) ::close(fd);
    return;
  }
  if (!echo(ready.data.fd)) ::close(ready.data.fd);
}

int watchListener(int listener) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{EPOLLIN, {.fd = listener}};
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  return epoll;
}

[[noreturn]] void serveLevel(int listener) {
  const int epoll = watchListener(listener);
  for (;;) {
    epoll_event ready;
    if (::epoll_wait(epoll, &ready, 1, -1) == 1) onEvent(epoll, listener, ready, EPOLLIN);
  }
}

[[noreturn]] void serveEdge(int listener, bool polls) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::microseconds POLL{RAW_POLL_US};
  const int epoll = watchListener(listener);
  epoll_event ready[256];
  Clock::time_point lastEvent = Clock::now();
  for (;;) {
    const int timeout = polls && Clock::now() - lastEvent < POLL ? 0 : -1;
    const int count = ::epoll_wait(epoll, ready, 256, timeout);
    for (int i = 0; i < count; ++i) onEvent(epoll, listener, ready[i], EPOLLIN | EPOLLET);
    if (polls && count > 0) lastEvent = Clock::now();
  }
}

}  // namespace

RawServer::RawServer(RawDesign design)
    : design_(design),
      name_(std::string("pelquin-bench-raw-") + label() + "-" + std::to_string(::getpid())) {
  platform::UniqueFd listener;
  if (platform::listenUnix(name_.data(), name_.size(), true, &listener) != platform::STATUS_OK) {
    fail("the raw server cannot listen");
  }
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ > 0) return;
  switch (design_) {
    case RawDesign::ONE_SHOT_PER_CPU:
      serveOneShotPerCpu(listener.get());
    case RawDesign::LEVEL:
      serveLevel(listener.get());
    case RawDesign::EDGE:
      serveEdge(listener.get(), false);
    case RawDesign::EDGE_POLLING:
      serveEdge(listener.get(), true);
  }
  ::_exit(1);
}

RawServer::~RawServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

const char* RawServer::label() const {
  switch (design_) {
    case RawDesign::ONE_SHOT_PER_CPU:
      return "one-shot";
    case RawDesign::LEVEL:
      return "level";
    case RawDesign::EDGE:
      return "edge";
    case RawDesign::EDGE_POLLING:
      return "edge-poll";
  }
  return "?";
}

}  // namespace hostbench
