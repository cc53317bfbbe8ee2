// How soon the names of live hosts are back after the service manager's
// daemon is killed and a new one starts: HOSTS processes register NAMES names
// each, the daemon is killed with SIGKILL and started again, and the time
// from the new daemon's readiness until a listing shows every name is taken,
// ROUNDS times. Prints each round and the median and the slowest.
//
// Usage: reregister_bench PELQUIN_REGISTRYD [HOSTS NAMES ROUNDS]
//        (defaults 100 10 10)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/local_service.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"

namespace {

using Clock = std::chrono::steady_clock;

// Adds nothing to LocalService but its descriptor; it is the one object that a host registers
// under all its names.
class Quiet : public platform::LocalService {
 public:
  Quiet() : LocalService(platform::String16("pelquin.bench.IQuiet")) {}
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "reregister_bench: %s\n", what);
  std::exit(1);
}

// Starts the daemon on `endpoint` and returns once it accepts.
pid_t startDaemon(const char* daemon, const std::string& endpoint) {
  // The daemon reports readiness by writing to the write end passed as --ready-fd. Because pipe()
  // sets no close-on-exec, that end survives execl.
  int ready[2];
  if (::pipe(ready) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDERR_FILENO);
    const std::string fd = std::to_string(ready[1]);
    ::execl(daemon, daemon, "--endpoint", endpoint.c_str(), "--ready-fd", fd.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  // The parent closes its own write end first. Otherwise, a daemon that dies or fails to exec
  // (_exit 127) would leave this read blocked instead of returning 0 and failing.
  char byte;
  if (::read(ready[0], &byte, 1) != 1) fail("the daemon did not start");
  ::close(ready[0]);
  return pid;
}

// Forks a host that registers `names` names, for example "host3.name7" for index 3 and n 7. It
// signals on the pipe only after every registration succeeds, and exits 1 at the first failure or
// when there is no manager.
pid_t startHost(const std::string& endpoint, int index, int names) {
  int ready[2];
  if (::pipe(ready) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDERR_FILENO);
    platform::sp<platform::ServiceManager> manager =
        platform::connectServiceManager(endpoint.c_str());
    const platform::sp<platform::IBinder> service = platform::sp<Quiet>::make();
    for (int n = 0; n < names; ++n) {
      const std::string name = "host" + std::to_string(index) + ".name" + std::to_string(n);
      if (!manager || manager->registerService(platform::String16(name.c_str()), service) !=
                          platform::STATUS_OK) {
        ::_exit(1);
      }
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // The host keeps serving from here on, so it is still alive when the daemon is killed and
    // restarted.
    platform::serveForever();
  }
  ::close(ready[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) fail("a host did not start");
  ::close(ready[0]);
  return pid;
}

// Opens a new connection on each call because the daemon may have been replaced since the last
// one. Any failure counts as 0 names, so the caller keeps waiting.
size_t listed(const std::string& endpoint) {
  platform::sp<platform::ServiceManager> manager =
      platform::connectServiceManager(endpoint.c_str());
  if (!manager) return 0;
  platform::Vector<platform::String16> names;
  return manager->listServiceNames(&names) == platform::STATUS_OK ? names.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5)
    fail("usage: reregister_bench PELQUIN_REGISTRYD [HOSTS NAMES ROUNDS]");
  const char* daemon = argv[1];
  const int hosts = argc == 5 ? std::atoi(argv[2]) : 100;
  const int names = argc == 5 ? std::atoi(argv[3]) : 10;
  const int rounds = argc == 5 ? std::atoi(argv[4]) : 10;
  char folder[] = "/tmp/reregister-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) fail("mkdtemp");
  const std::string endpoint = std::string(folder) + "/registry.sock";

  pid_t registry = startDaemon(daemon, endpoint);
  std::vector<pid_t> children;
  for (int i = 0; i < hosts; ++i) children.push_back(startHost(endpoint, i, names));
  // This is the number of names a full listing must show; for example, 100 hosts with 10 names
  // each gives 1000.
  const size_t all = static_cast<size_t>(hosts) * static_cast<size_t>(names);
  if (listed(endpoint) != all) fail("not every name was registered");

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    ::kill(registry, SIGKILL);
    ::waitpid(registry, nullptr, 0);
    // The old daemon is killed and reaped before the new one starts on the same endpoint path.
    registry = startDaemon(daemon, endpoint);
    // The clock starts only once the new daemon has written its readiness byte, so start-up time
    // is left out.
    const Clock::time_point accepting = Clock::now();
    // Polls the listing without sleeping until every name is back, and gives up after 30 s.
    while (listed(endpoint) != all) {
      if (Clock::now() - accepting > std::chrono::seconds(30)) fail("the names did not come back");
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - accepting).count());
    std::printf("round %d: %zu names back in %.1f ms\n", round + 1, all, times.back());
  }
  std::sort(times.begin(), times.end());
  // After sorting, index size/2 is the median; with 10 rounds that is element 5, the upper of the
  // middle two.
  std::printf("%d hosts x %d names: median %.1f ms, slowest %.1f ms (goal: under 1000 ms)\n", hosts,
              names, times[times.size() / 2], times.back());

  // The hosts are killed and reaped first, then the daemon is stopped with SIGTERM, before the
  // socket and the temporary folder are removed.
  for (pid_t child : children) ::kill(child, SIGKILL);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  ::kill(registry, SIGTERM);
  ::waitpid(registry, nullptr, 0);
  ::unlink(endpoint.c_str());
  ::rmdir(folder);
  return 0;
}
