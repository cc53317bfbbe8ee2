/*
 * Runs contenders' clients round by round and reduces the results to medians and per-round ratios.
 * runRounds fills Rounds.timed as [contender][round] and, when asked, one extra counted run per
 * contender. medianOf, callsRatio, p99Ratio and fastestSleeping only read those timed vectors, so
 * runRounds must come first.
 */
#include "server_rounds.h"

#include <algorithm>
#include <functional>

namespace hostbench {
namespace {

// Pairs round r of a with round r of b, up to the shorter list, and skips any round where b's
// field is zero or less, so nothing is divided by zero. For example, calls of 200 over 100 and 300
// over 100 give the ratios 2 and 3. With no usable round the result is an all-zero Ratio.
Ratio ratioOf(const std::vector<RunResult>& a, const std::vector<RunResult>& b,
              const std::function<double(const RunResult&)>& field) {
  std::vector<double> ratios;
  for (size_t round = 0; round < a.size() && round < b.size(); ++round) {
    if (field(b[round]) > 0) ratios.push_back(field(a[round]) / field(b[round]));
  }
  if (ratios.empty()) return {};
  std::sort(ratios.begin(), ratios.end());
  // After sorting, front and back are the lowest and highest ratio.
  return {median(ratios), ratios.front(), ratios.back()};
}

}  // namespace

Rounds runRounds(const std::vector<Contender>& contenders, int clients, bool asProcesses,
                 double seconds, int rounds, bool countSyscalls) {
  Rounds result;
  result.timed.resize(contenders.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      // The start index turns with the round. With three contenders, round 1 runs them in the
      // order 1, 2, 0. Each result still lands in its own contender's slot c, so timed[c][round]
      // lines up across contenders.
      const size_t c = (i + static_cast<size_t>(round)) % contenders.size();
      result.timed[c].push_back(runClients(clients, asProcesses, seconds, contenders[c].make,
                                           contenders[c].server, false));
    }
  }
  // The counted runs come only after every timed round, so syscall counting never overlaps a timed
  // run.
  if (countSyscalls) {
    for (const Contender& contender : contenders) {
      result.counted.push_back(
          runClients(clients, asProcesses, seconds, contender.make, contender.server, true));
    }
  }
  return result;
}

RunResult medianOf(const std::vector<RunResult>& runs) {
  auto over = [&](double RunResult::*field) {
    std::vector<double> values;
    for (const RunResult& run : runs) values.push_back(run.*field);
    return median(values);
  };
  RunResult m;
  m.callsPerSecond = over(&RunResult::callsPerSecond);
  m.p50Us = over(&RunResult::p50Us);
  m.p99Us = over(&RunResult::p99Us);
  m.cpuUsPerCall = over(&RunResult::cpuUsPerCall);
  m.switchesPerCall = over(&RunResult::switchesPerCall);
  m.syscallsPerCall = -1;
  m.clientCpuUsPerCall = over(&RunResult::clientCpuUsPerCall);
  return m;
}

Ratio callsRatio(const std::vector<RunResult>& a, const std::vector<RunResult>& b) {
  return ratioOf(a, b, [](const RunResult& r) { return r.callsPerSecond; });
}

Ratio p99Ratio(const std::vector<RunResult>& a, const std::vector<RunResult>& b) {
  return ratioOf(a, b, [](const RunResult& r) { return r.p99Us; });
}

size_t fastestSleeping(const std::vector<Contender>& contenders, const Rounds& rounds) {
  // contenders.size() marks that nothing has been found yet. It is also what is returned when no
  // contender has rawSleeping set, so it must be checked before indexing. Because the test is a
  // strict >, a tie keeps the earlier contender.
  size_t best = contenders.size();
  double bestCalls = 0;
  for (size_t c = 0; c < contenders.size(); ++c) {
    if (!contenders[c].rawSleeping) continue;
    const double calls = medianOf(rounds.timed[c]).callsPerSecond;
    if (best == contenders.size() || calls > bestCalls) {
      best = c;
      bestCalls = calls;
    }
  }
  return best;
}

}  // namespace hostbench
