// names_gone [ROUNDS]: how soon the service manager forgets the names of a
// host that was killed. Each round starts `bench_host 10` (found beside this
// program), waits for its "ready" line, checks that its last name is
// registered, kills it with SIGKILL and looks that name up until it is gone.
// Prints the time from the kill to the first lookup that misses, in
// milliseconds, one line per round. Run it under a sandbox:
//
//   pelquin-sandbox --empty -- names_gone 20
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ibinder.h"
#include "platform/limits.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"

extern char** environ;

namespace {

constexpr int NAMES_PER_HOST = 10;
// A name still there this long after the kill is reported as a failure.
constexpr auto GIVE_UP = std::chrono::seconds(5);

int fail(const char* what) {
  std::fprintf(stderr, "names_gone: %s\n", what);
  return 1;
}

// Starts bench_host beside this program with its standard output on a pipe
// and waits for its "ready" line; its pid, or -1.
pid_t startHost(const std::string& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  const std::string count = std::to_string(NAMES_PER_HOST);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(count.c_str()), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  char line[6] = {};
  size_t got = 0;
  while (error == 0 && got < sizeof line) {
    const ssize_t n = ::read(ends[0], line + got, sizeof line - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(ends[0]);
  if (error != 0) return -1;
  if (got != sizeof line || std::string(line, sizeof line) != "ready\n") {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (argc > 2 || rounds <= 0) return fail("usage: names_gone [ROUNDS]");
  const std::string self = argv[0];
  const std::string host = self.substr(0, self.rfind('/') + 1) + "bench_host";
  const platform::sp<platform::ServiceManager> manager =
      platform::connectServiceManager(std::getenv(platform::REGISTRY_ENDPOINT_VARIABLE));
  if (manager == nullptr) return fail("no service manager; run it under pelquin-sandbox --empty");

  char last[64];
  std::snprintf(last, sizeof last, "bench-list-%05d", NAMES_PER_HOST - 1);
  const platform::String16 name(last);
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = startHost(host);
    if (pid < 0) return fail("bench_host did not start");
    platform::sp<platform::IBinder> service;
    if (manager->lookupService(name, &service) != platform::STATUS_OK || service == nullptr) {
      return fail("the host's names are not registered");
    }
    const auto killed = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    for (;;) {
      if (manager->lookupService(name, &service) != platform::STATUS_OK) {
        return fail("a lookup failed");
      }
      if (service == nullptr) break;
      if (std::chrono::steady_clock::now() - killed > GIVE_UP) {
        return fail("the names outlived their host by 5 seconds");
      }
    }
    const std::chrono::duration<double, std::milli> delay =
        std::chrono::steady_clock::now() - killed;
    std::printf("%.3f\n", delay.count());
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
