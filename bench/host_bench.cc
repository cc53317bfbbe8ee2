// How one host holds up under many clients, measured next to raw echo
// servers of several designs (raw_servers.h) in the same run. Run under
// `pelquin-sandbox --empty`, as root for the modes that spread connections
// over uids and for counting system calls:
//
//   host_bench throughput [SECONDS [ROUNDS [processes|threads [N...]]]]
//       small i32 calls from N = 1, 8, 32, 128 clients (or the N given), as
//       processes and as threads of one process (or the kind given), to
//       every raw server and to our host in the same rounds: each one's
//       calls per second, p50/p99 latency and cost per call at the server,
//       then the host's ratios to the fastest raw server that sleeps when
//       idle and to the one that polls (host_throughput.h).
//   host_bench split SECONDS ROUNDS processes|threads N...  the same calls
//       to the raw servers, from the least client that speaks our protocol
//       to our host, and from our client to our host: how much of the
//       difference is the host's and how much the client's, for throughput
//       and for the p99 latency.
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "base/wire_coding.h"
#include "bench_services.h"
#include "host_clients.h"
#include "host_throughput.h"
#include "ipc/connection_pool.h"
#include "ipc/io.h"
#include "ipc/remote_object.h"
#include "platform/hosting.h"
#include "platform/service_manager.h"

namespace {

using hostbench::Clock;
using hostbench::fail;
using hostbench::Loop;
using hostbench::median;
using hostbench::runClients;
using hostbench::RunResult;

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
      // Without it the host holds fewer connections than asked for.
      if (platform::raiseDescriptorLimit() != platform::STATUS_OK) ::_exit(5);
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
    if (platform::RemoteObject(host.reference).sendTransaction(1, data, &reply) !=
        platform::STATUS_OK) {
      fail("the host did not answer after the connections");
    }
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
      hostbench::throughput(seconds, rounds, kinds, counts);
    }
  } else if (mode == "split" && argc > 5) {
    std::vector<int> counts;
    for (int i = 5; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    hostbench::split(std::atof(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "processes",
                     counts);
  } else if (mode == "idle") {
    idle();
  } else if (mode == "abuse" && argc > 2) {
    abuse(argv[2], argc > 3 ? std::atoi(argv[3]) : 20);
  } else {
    fail(
        "usage: host_bench throughput [SECONDS [ROUNDS [processes|threads [N...]]]] | split "
        "SECONDS ROUNDS processes|threads N... | lookups [SECONDS [ROUNDS]] | idle | abuse "
        "PELQUIN [ROUNDS]");
  }
  return 0;
}
