// bench_host COUNT: registers COUNT echo services named bench-list-NNNNN
// with the service manager of the sandbox it runs in, writes "ready" and a
// newline to standard output once all are registered, and serves them until
// it is killed. bench/run lists them.
#include <unistd.h>

#include <cstdlib>

#include "bench_services.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::atoi(argv[1]) <= 0) return 2;
  if (!bench::registerEchoes("list", std::atoi(argv[1]))) return 3;
  static const char READY[] = "ready\n";
  if (::write(STDOUT_FILENO, READY, sizeof(READY) - 1) != sizeof(READY) - 1) return 4;
  platform::serveForever();
}
