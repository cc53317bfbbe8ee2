// host_bench's comparisons of our host with the raw servers of each design
// (raw_servers.h), run side by side in the same rounds (server_rounds.h).
#pragma once

#include <vector>

namespace hostbench {

// Small i32 calls from each N of `counts` clients, as processes and as
// threads of one process as `kinds` says (true for processes), to every raw
// server and to our host: each one's calls per second, p50 and p99 latency,
// CPU time, context switches and system calls per call; then the host's
// ratios to the fastest raw server that sleeps when idle, and to the one
// that polls.
void throughput(double seconds, int rounds, const std::vector<bool>& kinds,
                const std::vector<int>& counts);

// The same calls from the least client that speaks our protocol and from
// ours, both to our host, next to the raw servers that sleep when idle: how
// much of the difference is the host's and how much the client's.
void split(double seconds, int rounds, bool asProcesses, const std::vector<int>& counts);

}  // namespace hostbench
