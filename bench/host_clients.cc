#include "host_clients.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ipc/connection_pool.h"
#include "ipc/frame.h"
#include "ipc/remote_object.h"
#include "platform/service_manager.h"
#include "platform/status.h"

namespace hostbench {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "host_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// --- the raw floor ------------------------------------------------------------

RawServer::RawServer() : name_("pelquin-bench-raw-" + std::to_string(::getpid())) {
  platform::UniqueFd listener;
  if (platform::listenUnix(name_.data(), name_.size(), true, &listener) != platform::STATUS_OK) {
    fail("the raw server cannot listen");
  }
  pid_ = ::fork();
  if (pid_ == 0) serve(listener.get());
}

RawServer::~RawServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void RawServer::serve(int listener) {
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

// --- clients --------------------------------------------------------------------

namespace {

constexpr size_t SAMPLES = 8192;  // latencies kept per client, every 8th call

// What one client reports, in memory shared across fork().
struct ClientReport {
  uint64_t calls;
  uint32_t samples;
  float latencyUs[SAMPLES];
};

void clientLoop(const MakeLoop& make, int go, double seconds, ClientReport* report) {
  Loop call = make();
  // One call before the start, so that every server has accepted and
  // answered every connection (ours makes its own on its first call):
  // otherwise each client's first sample would be a connect that all of
  // them make at once, enough samples to be the p99.
  if (!call()) fail("the first call failed");
  char byte;
  if (::read(go, &byte, 1) < 0) return;  // the start: end of file for everyone at once
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  report->calls = 0;
  report->samples = 0;
  for (Clock::time_point start = Clock::now(); start < end;) {
    if (!call()) fail("a call failed");
    const Clock::time_point done = Clock::now();
    if (report->calls % 8 == 0 && report->samples < SAMPLES) {
      report->latencyUs[report->samples++] =
          std::chrono::duration<float, std::micro>(done - start).count();
    }
    ++report->calls;
    start = done;
  }
}

}  // namespace

RunResult runClients(int clients, bool asProcesses, double seconds, const MakeLoop& make) {
  const size_t bytes = sizeof(ClientReport) * static_cast<size_t>(clients);
  auto* reports = static_cast<ClientReport*>(
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (reports == MAP_FAILED) fail("mmap");
  int go[2];
  if (::pipe(go) != 0) fail("pipe");
  std::vector<pid_t> children;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    if (asProcesses) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        clientLoop(make, go[0], seconds, &reports[c]);
        ::_exit(0);
      }
      children.push_back(pid);
    } else {
      threads.emplace_back([&, c] { clientLoop(make, go[0], seconds, &reports[c]); });
    }
  }
  ::close(go[1]);  // everyone starts
  for (std::thread& thread : threads) thread.join();
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  ::close(go[0]);
  RunResult result;
  std::vector<float> latencies;
  uint64_t calls = 0;
  for (int c = 0; c < clients; ++c) {
    calls += reports[c].calls;
    latencies.insert(latencies.end(), reports[c].latencyUs,
                     reports[c].latencyUs + reports[c].samples);
  }
  ::munmap(reports, bytes);
  std::sort(latencies.begin(), latencies.end());
  result.callsPerSecond = static_cast<double>(calls) / seconds;
  if (!latencies.empty()) {
    result.p50Us = latencies[latencies.size() / 2];
    result.p99Us = latencies[latencies.size() * 99 / 100];
  }
  return result;
}

MakeLoop rawLoop(const std::string& name) {
  return [name] {
    auto fd = std::make_shared<platform::UniqueFd>();
    if (platform::connectUnix(name.data(), name.size(), true, fd.get()) != platform::STATUS_OK) {
      fail("cannot reach the raw server");
    }
    auto message = std::make_shared<std::vector<char>>(MESSAGE, 1);
    return Loop([fd, message] {
      return ::send(fd->get(), message->data(), MESSAGE, MSG_NOSIGNAL) == MESSAGE &&
             ::recv(fd->get(), message->data(), MESSAGE, MSG_WAITALL) == MESSAGE;
    });
  };
}

MakeLoop ourLoop(const char* name) {
  return [name] {
    platform::sp<platform::IBinder> service =
        platform::defaultServiceManager()->lookupService(platform::String16(name));
    if (!service) fail("the bench service is not registered");
    auto data = std::make_shared<platform::Parcel>();
    auto reply = std::make_shared<platform::Parcel>();
    return Loop([service, data, reply] {
      data->clear();
      data->writeInt32(7);
      return service->sendTransaction(1, *data, reply.get()) == platform::STATUS_OK;
    });
  };
}

MakeLoop wireLoop(const char* name) {
  return [name] {
    platform::sp<platform::IBinder> service =
        platform::defaultServiceManager()->lookupService(platform::String16(name));
    auto* remote = dynamic_cast<platform::RemoteObject*>(service.get());
    if (remote == nullptr) fail("the bench service is not registered");
    auto fd = std::make_shared<platform::UniqueFd>();
    if (platform::connectToHost(remote->reference().hostId, remote->reference().ownerUid,
                                fd.get()) != platform::STATUS_OK) {
      fail("cannot reach the host");
    }
    // It makes no call with a deadline, so, as ours, it waits without a wake.
    if (platform::setReceiveWake(fd->get(), false) != platform::STATUS_OK) fail("setsockopt");
    platform::FrameHeader header;
    header.kind = platform::FRAME_TRANSACTION;
    header.target = remote->reference().objectId;
    header.code = 1;
    header.dataSize = 4;
    auto frame = std::make_shared<std::vector<uint8_t>>(MESSAGE, 0);
    platform::encodeFrameHeader(header, frame->data());
    (*frame)[platform::FRAME_HEADER_BYTES] = 7;
    auto reply = std::make_shared<std::vector<uint8_t>>(MESSAGE, 0);
    return Loop([fd, frame, reply] {
      return ::send(fd->get(), frame->data(), MESSAGE, MSG_NOSIGNAL) == MESSAGE &&
             ::recv(fd->get(), reply->data(), MESSAGE, MSG_WAITALL) == MESSAGE && (*reply)[8] == 0;
    });
  };
}

}  // namespace hostbench
