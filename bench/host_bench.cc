// How one host holds up under many clients, measured next to a raw epoll
// echo server in the same run. Run under `pelquin-sandbox --empty`, as root
// for the modes that spread connections over uids:
//
//   host_bench throughput [SECONDS [ROUNDS [processes|threads [N...]]]]
//       small i32 calls from N = 1, 8, 32, 128 clients (or the N given), as
//       processes and as threads of one process (or the kind given): calls
//       per second and p50/p99 latency, ours next to the raw server's, in
//       alternating rounds; the medians and their spread.
//   host_bench lookups [SECONDS [ROUNDS]]  lookups from N = 1, 8, 64 threads
//       sharing the default service manager, next to the same threads with
//       a connection each.
//   host_bench idle  a host's threads and resident memory with 0, 1,000 and
//       10,000 idle client connections, spread over uids by its share.
//   host_bench abuse PELQUIN [ROUNDS]  `pelquin list` over 100 services while
//       another uid holds its whole share of idle and half-sent connections
//       at the host, next to the same list with no abuser.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_services.h"
#include "ipc/connection_pool.h"
#include "ipc/remote_object.h"
#include "platform/hosting.h"
#include "platform/service_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "host_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// --- the raw floor ------------------------------------------------------------

constexpr size_t MESSAGE = 40;  // a version-2 frame's header and an int32

// An epoll echo server of its own process, on an abstract socket: as many
// threads as CPUs wait on one epoll set with one-shot connections, and each
// echoes the 40-byte message it reads.
class RawServer {
 public:
  RawServer() : name_("pelquin-bench-raw-" + std::to_string(::getpid())) {
    UniqueFd listener;
    if (platform::listenUnix(name_.data(), name_.size(), true, &listener) != platform::STATUS_OK) {
      fail("the raw server cannot listen");
    }
    pid_ = ::fork();
    if (pid_ == 0) serve(listener.get());
  }
  ~RawServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  using UniqueFd = platform::UniqueFd;

  [[noreturn]] static void serve(int listener) {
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

  std::string name_;
  pid_t pid_ = -1;
};

// --- clients --------------------------------------------------------------------

constexpr size_t SAMPLES = 8192;  // latencies kept per client, every 8th call

// What one client reports, in memory shared across fork().
struct ClientReport {
  uint64_t calls;
  uint32_t samples;
  float latencyUs[SAMPLES];
};

struct RunResult {
  double callsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
};

using Loop = std::function<bool()>;      // one call; false on failure
using MakeLoop = std::function<Loop()>;  // set up in the client, before the start

void clientLoop(const MakeLoop& make, int go, double seconds, ClientReport* report) {
  Loop call = make();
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

void throughput(double seconds, int rounds, const std::vector<bool>& kinds,
                const std::vector<int>& counts) {
  bench::ChildHost host("tp", 1);
  RawServer raw;
  std::printf("%-9s %4s  %12s %12s %6s  %9s %9s  %9s %9s\n", "clients", "N", "ours/s", "raw/s",
              "ratio", "p50 ours", "p50 raw", "p99 ours", "p99 raw");
  for (bool asProcesses : kinds) {
    for (int clients : counts) {
      std::vector<double> ratios, ours, floor, p50, p50raw, p99, p99raw;
      for (int round = 0; round < rounds; ++round) {
        const RunResult r = runClients(clients, asProcesses, seconds, rawLoop(raw.name()));
        const RunResult o = runClients(clients, asProcesses, seconds, ourLoop("bench-tp-00000"));
        ratios.push_back(o.callsPerSecond / r.callsPerSecond);
        ours.push_back(o.callsPerSecond);
        floor.push_back(r.callsPerSecond);
        p50.push_back(o.p50Us);
        p50raw.push_back(r.p50Us);
        p99.push_back(o.p99Us);
        p99raw.push_back(r.p99Us);
      }
      std::sort(ratios.begin(), ratios.end());
      std::printf("%-9s %4d  %12.0f %12.0f %6.2f  %9.1f %9.1f  %9.1f %9.1f   (ratios %.2f..%.2f)\n",
                  asProcesses ? "processes" : "threads", clients, median(ours), median(floor),
                  median(ratios), median(p50), median(p50raw), median(p99), median(p99raw),
                  ratios.front(), ratios.back());
      std::fflush(stdout);
    }
  }
}

void lookups(double seconds, int rounds) {
  bench::ChildHost host("lk", 1);
  const char* endpoint = std::getenv("PELQUIN_REGISTRY");
  if (endpoint == nullptr) fail("run under pelquin-sandbox");
  std::printf("%4s  %12s %12s %6s\n", "N", "shared/s", "own/s", "ratio");
  for (int threads : {1, 8, 64}) {
    std::vector<double> ratios, shared, own;
    for (int round = 0; round < rounds; ++round) {
      auto lookup = [](platform::sp<platform::ServiceManager> manager) {
        return Loop([manager] {
          return manager->lookupService(platform::String16("bench-lk-00000")) != nullptr;
        });
      };
      const RunResult s = runClients(threads, false, seconds,
                                     [&] { return lookup(platform::defaultServiceManager()); });
      const RunResult o = runClients(threads, false, seconds, [&] {
        return lookup(platform::connectServiceManager(endpoint));
      });
      ratios.push_back(s.callsPerSecond / o.callsPerSecond);
      shared.push_back(s.callsPerSecond);
      own.push_back(o.callsPerSecond);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%4d  %12.0f %12.0f %6.2f   (ratios %.2f..%.2f)\n", threads, median(shared),
                median(own), median(ratios), ratios.front(), ratios.back());
    std::fflush(stdout);
  }
}

// --- idle connections and abuse ---------------------------------------------------

// A host of `count` echo services in a child of known pid, with room for
// `connections` clients; returns once they are registered.
struct MeasuredHost {
  pid_t pid = -1;
  platform::WireReference reference;

  MeasuredHost(int count, size_t connections, size_t perUid) {
    int ready[2];
    if (::pipe(ready) != 0) fail("pipe");
    pid = ::fork();
    if (pid == 0) {
      platform::raiseDescriptorLimit();
      platform::HostLimits limits;
      limits.maxConnections = connections;
      limits.connectionsPerUid = perUid;
      if (platform::setHostLimits(limits) != platform::STATUS_OK) ::_exit(3);
      if (!bench::registerEchoes("idle", count)) ::_exit(2);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      platform::serve();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) fail("the host did not start");
    ::close(ready[0]);
    platform::sp<platform::IBinder> service =
        platform::defaultServiceManager()->lookupService(platform::String16("bench-idle-00000"));
    auto* remote = dynamic_cast<platform::RemoteObject*>(service.get());
    if (remote == nullptr) fail("no reference to the host");
    reference = remote->reference();
  }
  ~MeasuredHost() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // "Threads" and "VmRSS" (KiB) of the host.
  std::pair<long, long> threadsAndRss() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long threads = 0, rss = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    return {threads, rss};
  }
};

// A child, as `uid` when running as root, that opens `count` connections to
// the host and holds them; those past `halfSent` from the end send half a
// frame header and stall. Returns once they are open.
pid_t holdConnections(const MeasuredHost& host, uid_t uid, int count, int halfSent) {
  int ready[2];
  if (::pipe(ready) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                            ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(2);
    }
    const std::string name = platform::hostEndpointName(host.reference.hostId);
    std::vector<platform::UniqueFd> held(static_cast<size_t>(count));
    const char half[8] = {'P', 'Q', 'F', '2', 1, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
      if (platform::connectUnix(name.data(), name.size(), true, &held[static_cast<size_t>(i)],
                                true) != platform::STATUS_OK) {
        ::_exit(3);
      }
      if (i >= count - halfSent) (void)::send(held[static_cast<size_t>(i)].get(), half, 8, 0);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) fail("a holder could not open its connections");
  ::close(ready[0]);
  return pid;
}

void idle() {
  constexpr size_t PER_UID = 1000;
  MeasuredHost host(1, 12000, PER_UID);
  std::vector<pid_t> holders;
  std::printf("%7s  %8s  %9s  %s\n", "idle", "threads", "RSS KiB", "per connection");
  auto [threads0, rss0] = host.threadsAndRss();
  std::printf("%7d  %8ld  %9ld\n", 0, threads0, rss0);
  int held = 0;
  for (int target : {1000, 10000}) {
    while (held < target) {
      const int count = std::min(static_cast<int>(PER_UID), target - held);
      holders.push_back(
          holdConnections(host, 20000 + static_cast<uid_t>(holders.size()), count, 0));
      held += count;
    }
    // The host accepts in its own time; a call that its loop answers after
    // them all shows it has.
    platform::Parcel data, reply;
    data.writeInt32(1);
    platform::RemoteObject(host.reference).sendTransaction(1, data, &reply);
    auto [threads, rss] = host.threadsAndRss();
    std::printf("%7d  %8ld  %9ld  %.2f KiB\n", target, threads, rss,
                static_cast<double>(rss - rss0) / target);
  }
  for (pid_t holder : holders) ::kill(holder, SIGKILL);
  for (pid_t holder : holders) ::waitpid(holder, nullptr, 0);
}

double timeList(const char* pelquin) {
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::execl(pelquin, pelquin, "list", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0) fail("pelquin list failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void abuse(const char* pelquin, int rounds) {
  MeasuredHost host(100, 4096, platform::HostLimits().connectionsPerUid);
  const size_t share = platform::hostLimits().connectionsPerUid;
  std::vector<double> alone, abused;
  for (int round = 0; round < rounds; ++round) alone.push_back(timeList(pelquin));
  const pid_t abuser =
      holdConnections(host, 30000, static_cast<int>(share), static_cast<int>(share / 2));
  for (int round = 0; round < rounds; ++round) abused.push_back(timeList(pelquin));
  ::kill(abuser, SIGKILL);
  ::waitpid(abuser, nullptr, 0);
  std::printf(
      "pelquin list over 100 services: %.2f ms alone, %.2f ms while uid 30000 holds %zu "
      "connections (%zu half-sent): %.2fx\n",
      median(alone), median(abused), share, share / 2, median(abused) / median(alone));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput" || mode == "lookups") {
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (mode == "lookups") {
      lookups(seconds, rounds);
    } else {
      const std::string kind = argc > 4 ? argv[4] : "";
      std::vector<bool> kinds = {true, false};
      if (kind == "processes" || kind == "threads") kinds = {kind == "processes"};
      std::vector<int> counts;
      for (int i = 5; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
      if (counts.empty()) counts = {1, 8, 32, 128};
      throughput(seconds, rounds, kinds, counts);
    }
  } else if (mode == "idle") {
    idle();
  } else if (mode == "abuse" && argc > 2) {
    abuse(argv[2], argc > 3 ? std::atoi(argv[3]) : 20);
  } else {
    fail(
        "usage: host_bench throughput [SECONDS [ROUNDS [processes|threads [N...]]]] | lookups "
        "[SECONDS [ROUNDS]] | idle | abuse PELQUIN [ROUNDS]");
  }
  return 0;
}
