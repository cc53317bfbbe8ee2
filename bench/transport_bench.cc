// Round trips of the platform's transport next to a raw Unix-socket round
// trip, measured in one run. Run it under a sandbox, which provides the
// service manager that the listing benchmarks register with:
//
//   pelquin-sandbox --empty -- transport_bench
//
// Every peer is a forked child, so each figure includes a real context
// switch to another process and back, as a user's call does.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_services.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"

using platform::Parcel;
using platform::sp;
using platform::String16;

namespace {

void BM_RawUnixSocketRoundTrip(benchmark::State& state) {
  bench::RawEcho echo;
  for (auto _ : state) {
    if (!echo.roundTrip()) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_RawUnixSocketRoundTrip)->UseRealTime();

void BM_SmallTransaction(benchmark::State& state) {
  bench::ChildHost host("small", 1);
  sp<platform::ServiceManager> manager = platform::defaultServiceManager();
  sp<platform::IBinder> echo = manager->lookupService(String16("bench-small-00000"));
  if (!echo) {
    state.SkipWithError("no service");
    return;
  }
  Parcel data, reply;
  data.writeInt32(42);
  for (auto _ : state) {
    if (echo->sendTransaction(1, data, &reply) != platform::STATUS_OK) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
}
BENCHMARK(BM_SmallTransaction)->UseRealTime();

// What listing does: the names, then per name one lookup and one interface
// query, all against services of one host.
void BM_ListAndQuery(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string prefix = "list" + std::to_string(count);
  bench::ChildHost host(prefix, count);
  sp<platform::ServiceManager> manager = platform::defaultServiceManager();
  for (auto _ : state) {
    platform::Vector<String16> names = manager->listServiceNames();
    size_t answered = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      sp<platform::IBinder> service = manager->lookupService(names[i]);
      if (!service) continue;
      Parcel empty, reply;
      if (service->sendTransaction(platform::INTERFACE_NAME_QUERY_CODE, empty, &reply) ==
          platform::STATUS_OK) {
        ++answered;
      }
    }
    if (answered < static_cast<size_t>(count)) {
      state.SkipWithError("not every service answered");
      break;
    }
  }
  state.counters["services_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListAndQuery)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
