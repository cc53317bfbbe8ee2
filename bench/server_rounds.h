// Servers measured side by side: every contender's clients run once in each
// round, in an order that turns by one from round to round, so that a
// machine that grows busier or quieter moves them all alike; the figures
// are medians over the rounds, and comparisons are medians of the ratios
// within each round.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "host_clients.h"

namespace hostbench {

// Clients of one kind calling one server.
struct Contender {
  std::string label;
  MakeLoop make;
  pid_t server = -1;  // the process whose CPU time and calls are read
  // A raw server that sleeps when idle: one of those the host is held to.
  bool rawSleeping = false;
};

struct Rounds {
  std::vector<std::vector<RunResult>> timed;  // [contender][round]
  // One round more for each contender, with its server's system calls
  // counted, when asked for; empty otherwise.
  std::vector<RunResult> counted;
};

Rounds runRounds(const std::vector<Contender>& contenders, int clients, bool asProcesses,
                 double seconds, int rounds, bool countSyscalls);

// Medians over the rounds of one contender's figures; system calls are left
// at -1, since timed rounds do not count them.
RunResult medianOf(const std::vector<RunResult>& runs);

struct Ratio {
  double median = 0;
  double low = 0;
  double high = 0;
};
// Per round: a's calls per second over b's, and a's p99 over b's.
Ratio callsRatio(const std::vector<RunResult>& a, const std::vector<RunResult>& b);
Ratio p99Ratio(const std::vector<RunResult>& a, const std::vector<RunResult>& b);

// The raw server that sleeps when idle with the most calls per second
// (median over the rounds): the one the host is held to.
size_t fastestSleeping(const std::vector<Contender>& contenders, const Rounds& rounds);

}  // namespace hostbench
