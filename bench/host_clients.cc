#include "host_clients.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/system_call.h"
#include "ipc/connection_pool.h"
#include "ipc/frame.h"
#include "ipc/remote_object.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "server_usage.h"

namespace hostbench {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "host_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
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

void clientLoop(const MakeLoop& make, int ready, int go, double seconds, ClientReport* report) {
  Loop call = make();
  // One call before the start, so that every server has accepted and
  // answered every connection (ours makes its own on its first call):
  // otherwise each client's first sample would be a connect that all of
  // them make at once, enough samples to be the p99.
  if (!call()) fail("the first call failed");
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) fail("cannot tell that a client is ready");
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

// Waits for a byte from each of `clients` clients, each sent after its
// first call, so that the round starts with every connection made.
void awaitReady(int ready, int clients) {
  constexpr int WATCHDOG_MS = 60000;
  for (int seen = 0; seen < clients;) {
    pollfd wait{ready, POLLIN, 0};
    const int polled = platform::retryInterrupted([&] { return ::poll(&wait, 1, WATCHDOG_MS); });
    if (polled == 0) {
      fail("waited 60 s for the clients' first calls; " + std::to_string(seen) + " of " +
           std::to_string(clients) + " came");
    }
    char bytes[256];
    const ssize_t got = platform::retryInterrupted(
        [&] { return ::read(ready, bytes, std::min<size_t>(sizeof(bytes), clients - seen)); });
    if (got <= 0) fail("a client ended before its first call");
    seen += static_cast<int>(got);
  }
}

// CPU time, in microseconds, of this process's threads (the dead ones
// included) or of its children that were waited for.
double cpuUs(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

}  // namespace

RunResult runClients(int clients, bool asProcesses, double seconds, const MakeLoop& make,
                     pid_t server, bool countSyscalls) {
  const size_t bytes = sizeof(ClientReport) * static_cast<size_t>(clients);
  auto* reports = static_cast<ClientReport*>(
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (reports == MAP_FAILED) fail("mmap");
  int go[2], ready[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
  std::vector<pid_t> children;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    if (asProcesses) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        ::close(ready[0]);
        clientLoop(make, ready[1], go[0], seconds, &reports[c]);
        ::_exit(0);
      }
      children.push_back(pid);
    } else {
      threads.emplace_back([&, c] { clientLoop(make, ready[1], go[0], seconds, &reports[c]); });
    }
  }
  // With the children's copies alone left, a child that dies early ends
  // the wait.
  if (asProcesses) ::close(ready[1]);
  awaitReady(ready[0], clients);
  std::optional<SyscallCount> syscalls;
  if (server > 0 && countSyscalls) syscalls.emplace(server);
  const Usage before = server > 0 ? usageOf(server) : Usage();
  // Client processes count once waited for, and the servers, children too,
  // are not waited for during a round.
  const int clientUsage = asProcesses ? RUSAGE_CHILDREN : RUSAGE_SELF;
  const double clientCpuBefore = cpuUs(clientUsage);
  ::close(go[1]);  // everyone starts
  for (std::thread& thread : threads) thread.join();
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  const Usage after = server > 0 ? usageOf(server) : Usage();
  const double clientCpu = cpuUs(clientUsage) - clientCpuBefore;
  ::close(go[0]);
  ::close(ready[0]);
  if (!asProcesses) ::close(ready[1]);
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
  if (calls > 0) result.clientCpuUsPerCall = clientCpu / static_cast<double>(calls);
  if (!latencies.empty()) {
    result.p50Us = latencies[latencies.size() / 2];
    result.p99Us = latencies[latencies.size() * 99 / 100];
  }
  if (server > 0 && calls > 0) {
    result.cpuUsPerCall = static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / calls;
    result.switchesPerCall = static_cast<double>(after.switches - before.switches) / calls;
    if (syscalls && syscalls->counting()) {
      result.syscallsPerCall = static_cast<double>(syscalls->total()) / calls;
    }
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
