// The clients that host_bench runs: N clients, as processes or as threads of
// one process, each making one call at a time for a while, all starting at
// once.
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

struct RunResult {
  double callsPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  // The server's, per call, when a server was named: CPU time, context
  // switches, and system calls when they were counted (else -1).
  double cpuUsPerCall = 0;
  double switchesPerCall = 0;
  double syscallsPerCall = -1;
  // The clients' CPU time per call, all of them together: where a server's
  // own CPU cannot tell why the calls differ, the clients' may.
  double clientCpuUsPerCall = 0;
};

using Loop = std::function<bool()>;      // one call; false on failure
using MakeLoop = std::function<Loop()>;  // set up in the client, before the start

// Runs `clients` clients for `seconds`, all starting once each has made a
// first call: calls per second in all, and the p50 and p99 of every 8th
// call's latency. With a `server` process, also what it spent per call
// over the round; with `countSyscalls`, its system calls too, which slows
// every system call of the machine (see SyscallCount): not in a timed round.
RunResult runClients(int clients, bool asProcesses, double seconds, const MakeLoop& make,
                     pid_t server = -1, bool countSyscalls = false);

// The raw client of a raw server (raw_servers.h).
MakeLoop rawLoop(const std::string& name);
// Our client: an int32 call to service `name` through the platform.
MakeLoop ourLoop(const char* name);
// The least client of our host: the same call's 40 bytes, written once and
// sent as they are on one connection, and the 40-byte reply read whole.
MakeLoop wireLoop(const char* name);

}  // namespace hostbench
