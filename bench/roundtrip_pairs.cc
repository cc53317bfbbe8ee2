// roundtrip_pairs PAIRS BLOCK: one small transaction through the platform
// next to the floor round trip, measured in alternating blocks in one
// process. Run it under a sandbox, whose service manager the echo host
// registers with:
//
//   pelquin-sandbox --empty -- roundtrip_pairs 200 500
//
// The floor is BLOCK round trips of 32 bytes each way over a socketpair to a
// forked child that echoes them back. The transaction is BLOCK calls of
// sendTransaction with a 4-byte parcel to an echo service in a forked host,
// whose reply is 4 bytes: with the frame header, 32 bytes each way too.
// Prints one line per pair: the floor's and the transaction's nanoseconds
// per round trip. Which goes first alternates from pair to pair.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "bench_services.h"
#include "platform/ibinder.h"

namespace {

long long nowNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Nanoseconds per raw round trip over `count` of them.
double timeRaw(bench::RawEcho& raw, int count) {
  long long start = nowNanoseconds();
  for (int i = 0; i < count; ++i) {
    if (!raw.roundTrip()) {
      std::fprintf(stderr, "roundtrip_pairs: the raw round trip failed\n");
      std::exit(1);
    }
  }
  return static_cast<double>(nowNanoseconds() - start) / count;
}

double timeTransactions(platform::IBinder& echo, int count) {
  platform::Parcel data;
  platform::Parcel reply;
  data.writeInt32(42);
  long long start = nowNanoseconds();
  for (int i = 0; i < count; ++i) {
    if (echo.sendTransaction(1, data, &reply) != platform::STATUS_OK) {
      std::fprintf(stderr, "roundtrip_pairs: the transaction failed\n");
      std::exit(1);
    }
  }
  return static_cast<double>(nowNanoseconds() - start) / count;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc == 3 ? std::atoi(argv[1]) : 0;
  const int block = argc == 3 ? std::atoi(argv[2]) : 0;
  if (pairs <= 0 || block <= 0) {
    std::fprintf(stderr, "usage: roundtrip_pairs PAIRS BLOCK\n");
    return 1;
  }
  bench::ChildHost host("pairs", 1);
  bench::RawEcho raw;
  platform::sp<platform::IBinder> echo =
      platform::defaultServiceManager()->lookupService(platform::String16("bench-pairs-00000"));
  if (!echo) {
    std::fprintf(stderr, "roundtrip_pairs: the echo service is not registered\n");
    return 1;
  }
  // Warm both paths: connections made, pages touched.
  timeRaw(raw, block);
  timeTransactions(*echo, block);
  for (int i = 0; i < pairs; ++i) {
    double floor;
    double transaction;
    if (i % 2 == 0) {
      floor = timeRaw(raw, block);
      transaction = timeTransactions(*echo, block);
    } else {
      transaction = timeTransactions(*echo, block);
      floor = timeRaw(raw, block);
    }
    std::printf("%.1f %.1f\n", floor, transaction);
  }
  return 0;
}
