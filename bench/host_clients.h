// The clients that host_bench runs, and the raw floor they are measured
// against: N clients, as processes or as threads of one process, each
// making one call at a time for a while, all starting at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace hostbench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what);
double median(std::vector<double> values);

inline constexpr size_t MESSAGE = 40;  // a version-2 frame's header and an int32

// An epoll echo server of its own process, on an abstract socket: as many
// threads as CPUs wait on one epoll set with one-shot connections, and each
// echoes the 40-byte message it reads.
class RawServer {
 public:
  RawServer();
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  const std::string& name() const { return name_; }

 private:
  [[noreturn]] static void serve(int listener);

  std::string name_;
  pid_t pid_ = -1;
};

struct RunResult {
  double callsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
};

using Loop = std::function<bool()>;      // one call; false on failure
using MakeLoop = std::function<Loop()>;  // set up in the client, before the start

// Runs `clients` clients for `seconds`: calls per second in all, and the
// p50 and p99 of every 8th call's latency.
RunResult runClients(int clients, bool asProcesses, double seconds, const MakeLoop& make);

// The raw client of the raw server.
MakeLoop rawLoop(const std::string& name);
// Our client: an int32 call to service `name` through the platform.
MakeLoop ourLoop(const char* name);
// The least client of our host: the same call's 40 bytes, written once and
// sent as they are on one connection, and the 40-byte reply read whole.
MakeLoop wireLoop(const char* name);

}  // namespace hostbench
