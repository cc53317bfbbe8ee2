/*
 * Starts one child host and one raw server per design, pairs each with the client that measures
 * it, and runs them side by side through runRounds for every client kind and count. throughput
 * reports every contender's medians, then the host's per-round ratios to the fastest raw server
 * that sleeps when idle and to the polling one, gathered into a closing table. split leaves out
 * the polling server and puts the least client and our client against the same host, so the gaps
 * can be read as the host's share and the client's share. The `servers` vector must outlive the
 * rounds, since it keeps the raw servers' processes alive.
 */
#include "host_throughput.h"

#include <cstdio>
#include <memory>
#include <string>

#include "bench_services.h"
#include "host_clients.h"
#include "raw_servers.h"
#include "server_rounds.h"

namespace hostbench {
namespace {

// The raw servers of each design, started, and their clients as
// contenders; `servers` keeps them running.
std::vector<Contender> rawContenders(std::vector<std::unique_ptr<RawServer>>* servers,
                                     bool withPolling) {
  std::vector<Contender> contenders;
  for (RawDesign design :
       {RawDesign::ONE_SHOT_PER_CPU, RawDesign::LEVEL, RawDesign::EDGE, RawDesign::EDGE_POLLING}) {
    // With `withPolling` false, only the three designs that sleep when idle are started, as split
    // needs.
    if (design == RawDesign::EDGE_POLLING && !withPolling) continue;
    servers->push_back(std::make_unique<RawServer>(design));
    // The reference stays valid as `servers` grows, because the vector moves only the unique_ptr
    // and not the server it owns.
    const RawServer& raw = *servers->back();
    contenders.push_back({raw.label(), rawLoop(raw.name()), raw.pid(), raw.sleepsWhenIdle()});
  }
  return contenders;
}

std::string shown(const Ratio& ratio) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f (%.2f..%.2f)", ratio.median, ratio.low, ratio.high);
  return text;
}

// One line of the closing table: the host against the fastest raw server
// that sleeps when idle, and against the one that polls.
struct Standing {
  std::string clients;
  std::string fastest;
  Ratio calls, p99, callsPolling, p99Polling;
  // Each is the median over the timed rounds of the server's CPU microseconds per call.
  double cpuHost = 0, cpuFastest = 0, cpuPolling = 0;
};

}  // namespace

void throughput(double seconds, int rounds, const std::vector<bool>& kinds,
                const std::vector<int>& counts) {
  bench::ChildHost host("tp", 1);
  std::vector<std::unique_ptr<RawServer>> servers;
  std::vector<Contender> contenders = rawContenders(&servers, true);
  // EDGE_POLLING is the last design that rawContenders pushes, so with polling it is the last raw
  // contender, at index 3 of four. This must be read before the host is appended.
  const size_t polling = contenders.size() - 1;
  contenders.push_back({"host", ourLoop("bench-tp-00000"), host.pid(), false});
  const size_t ours = contenders.size() - 1;
  std::printf(
      "Medians of %d rounds of %.2f s. Per call, the server's CPU time (us) and context "
      "switches,\nand its system calls, counted in one more round of each.\n",
      rounds, seconds);
  std::vector<Standing> table;
  for (bool asProcesses : kinds) {
    for (int clients : counts) {
      // Passing true makes each contender also run in extra rounds that count system calls. Those
      // go into `r.counted`, while latency and calls per second come only from `r.timed`.
      const Rounds r = hostbench::runRounds(contenders, clients, asProcesses, seconds, rounds,
                                            /*countSyscalls=*/true);
      Standing row;
      row.clients =
          std::string(asProcesses ? "processes " : "threads   ") + std::to_string(clients);
      std::printf("\n%s, N = %d\n  %-10s %9s %9s %9s %8s %9s %9s\n",
                  asProcesses ? "processes" : "threads", clients, "server", "calls/s", "p50 us",
                  "p99 us", "CPU us", "switches", "syscalls");
      for (size_t c = 0; c < contenders.size(); ++c) {
        const RunResult m = medianOf(r.timed[c]);
        // A value of -1 means the system calls were not counted, and it prints as "-".
        const double syscalls = r.counted[c].syscallsPerCall;
        char counted[16] = "-";
        if (syscalls >= 0) std::snprintf(counted, sizeof(counted), "%.2f", syscalls);
        std::printf("  %-10s %9.0f %9.1f %9.1f %8.2f %9.2f %9s\n", contenders[c].label.c_str(),
                    m.callsPerSecond, m.p50Us, m.p99Us, m.cpuUsPerCall, m.switchesPerCall, counted);
      }
      // The fastest server is chosen again for every kind and count, so the reference server can
      // differ from row to row.
      const size_t fastest = hostbench::fastestSleeping(contenders, r);
      row.fastest = contenders[fastest].label;
      // Each is a ratio of the host's rounds to the reference server's rounds, summarised as a
      // median with its lowest and highest.
      row.calls = hostbench::callsRatio(r.timed[ours], r.timed[fastest]);
      row.p99 = hostbench::p99Ratio(r.timed[ours], r.timed[fastest]);
      row.callsPolling = hostbench::callsRatio(r.timed[ours], r.timed[polling]);
      row.p99Polling = hostbench::p99Ratio(r.timed[ours], r.timed[polling]);
      row.cpuHost = medianOf(r.timed[ours]).cpuUsPerCall;
      row.cpuFastest = medianOf(r.timed[fastest]).cpuUsPerCall;
      row.cpuPolling = medianOf(r.timed[polling]).cpuUsPerCall;
      std::printf("  host / %s, the fastest that sleeps: calls %s, p99 %s\n", row.fastest.c_str(),
                  shown(row.calls).c_str(), shown(row.p99).c_str());
      std::printf("  host / %s: calls %s, p99 %s\n", contenders[polling].label.c_str(),
                  shown(row.callsPolling).c_str(), shown(row.p99Polling).c_str());
      // Flushed after each configuration, so results appear as they finish even when stdout is a
      // pipe.
      std::fflush(stdout);
      table.push_back(row);
    }
  }
  // The closing table repeats every row gathered above, so the comparison can be read in one place
  // after all the runs.
  std::printf(
      "\nThe host against the fastest raw server that sleeps when idle, and against %s "
      "(ratios per round: median, lowest..highest); CPU us per call\n",
      contenders[polling].label.c_str());
  std::printf("%-13s  %-9s  %-18s  %-18s  %-18s  %-18s  %5s %7s %9s\n", "clients", "fastest",
              "calls / fastest", "p99 / fastest", "calls / polling", "p99 / polling", "host",
              "fastest", "polling");
  for (const Standing& row : table) {
    std::printf("%-13s  %-9s  %-18s  %-18s  %-18s  %-18s  %5.2f %7.2f %9.2f\n", row.clients.c_str(),
                row.fastest.c_str(), shown(row.calls).c_str(), shown(row.p99).c_str(),
                shown(row.callsPolling).c_str(), shown(row.p99Polling).c_str(), row.cpuHost,
                row.cpuFastest, row.cpuPolling);
  }
}

// Each round runs the raw servers that sleep when idle, the least client
// against our host and our client against our host; the host's share is
// the least client's calls over the fastest raw server's, the client's is
// ours over the least client's, per round; the p99 latencies (in us) and
// the CPU per call of the servers and of all the clients together are
// medians over the rounds.
void split(double seconds, int rounds, bool asProcesses, const std::vector<int>& counts) {
  bench::ChildHost host("sp", 1);
  std::vector<std::unique_ptr<RawServer>> servers;
  // Only the raw servers that sleep when idle are started here, so fastestSleeping chooses among
  // these three.
  std::vector<Contender> contenders = rawContenders(&servers, false);
  // Both the least client and ours name the same host pid, so their server CPU columns measure the
  // same host under two different clients.
  contenders.push_back({"least", wireLoop("bench-sp-00000"), host.pid(), false});
  const size_t least = contenders.size() - 1;
  contenders.push_back({"ours", ourLoop("bench-sp-00000"), host.pid(), false});
  const size_t ours = contenders.size() - 1;
  std::printf("%-9s %4s  %-9s %10s %10s %10s  %9s %9s  %8s %8s %8s  %s\n", "clients", "N",
              "fastest", "raw/s", "least/s", "ours/s", "host", "client", "p99 raw", "least", "ours",
              "CPU us/call: raw server, host; raw client, least, ours");
  for (int clients : counts) {
    // System calls are not counted here, so every round is a timed one.
    const Rounds r = hostbench::runRounds(contenders, clients, asProcesses, seconds, rounds,
                                          /*countSyscalls=*/false);
    const size_t fastest = hostbench::fastestSleeping(contenders, r);
    const RunResult raw = medianOf(r.timed[fastest]);
    const RunResult l = medianOf(r.timed[least]);
    const RunResult o = medianOf(r.timed[ours]);
    // "host" is the median per-round ratio of least to fastest raw calls, and "client" is ours to
    // least. For example, 100000, 80000 and 60000 calls/s give about 0.80 and 0.75. Both are
    // medians of per-round ratios, not ratios of the printed medians.
    std::printf(
        "%-9s %4d  %-9s %10.0f %10.0f %10.0f  %9.2f %9.2f  %8.1f %8.1f %8.1f  %5.2f %5.2f; %5.2f "
        "%5.2f %5.2f\n",
        asProcesses ? "processes" : "threads", clients, contenders[fastest].label.c_str(),
        raw.callsPerSecond, l.callsPerSecond, o.callsPerSecond,
        hostbench::callsRatio(r.timed[least], r.timed[fastest]).median,
        hostbench::callsRatio(r.timed[ours], r.timed[least]).median, raw.p99Us, l.p99Us, o.p99Us,
        raw.cpuUsPerCall, l.cpuUsPerCall, raw.clientCpuUsPerCall, l.clientCpuUsPerCall,
        o.clientCpuUsPerCall);
    std::fflush(stdout);
  }
}

}  // namespace hostbench
