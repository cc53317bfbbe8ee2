// silent_list [RUNS]: how long `pelquin list` takes when hosts fall silent.
// Starts pelquin-registryd and runs pelquin (both found beside this program)
// against it, RUNS times (default 3) in each of three cases, and prints the
// median and the slowest wall time of a listing:
//   live          20 names on two live hosts;
//   one stopped   the same, one of the two hosts stopped (SIGSTOP): 10 []
//   many stopped  10 names of a live host of root and 50 names on 50 stopped
//                 hosts of nobody, one name each: 50 []
// Every listing's lines are checked: a silent name must show [], a live one
// its interface; a listing that differs fails the run (status 1). Needs root,
// to run hosts as nobody. Run it from the bench build:
//
//   sudo build/bench/bin/silent_list
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_services.h"

extern char** environ;

namespace {

// What one listing printed, and how long it took.
struct Listing {
  double ms = 0;
  int silent = 0;  // lines ending in "[]"
  int named = 0;   // lines naming the echo's interface
};

// Runs `argv`, its standard output on a pipe that is read to its end, its
// standard error in /dev/null when `quiet`; its pid, or -1. The caller reaps
// it.
pid_t spawnReading(const std::vector<std::string>& argv, std::string* out, bool quiet = false) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  char buffer[4096];
  for (ssize_t got; pid > 0 && (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    out->append(buffer, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  return pid;
}

Listing list(const std::string& pelquin) {
  Listing result;
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawnReading({pelquin, "list"}, &out);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  result.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out.substr(at, end - at);
    if (line.ends_with(": []")) ++result.silent;
    if (line.ends_with(std::string(": [") + bench::ECHO_INTERFACE + "]")) ++result.named;
  }
  return result;
}

// Lists `runs` times and prints one row; false when a listing showed other
// than `silent` [] and `named` interfaces.
bool measure(const char* what, const std::string& pelquin, int runs, int silent, int named) {
  std::vector<double> times;
  bool right = true;
  for (int i = 0; i < runs; ++i) {
    const Listing listing = list(pelquin);
    times.push_back(listing.ms);
    if (listing.silent != silent || listing.named != named) {
      std::fprintf(stderr, "silent_list: %s: %d [] and %d named, not %d and %d\n", what,
                   listing.silent, listing.named, silent, named);
      right = false;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("%-13s %6d %7d %5d %10.1f %11.1f\n", what, silent + named, silent, runs,
              times[(times.size() - 1) / 2], times.back());
  std::fflush(stdout);
  return right;
}

// Stops a host's process and returns once it has stopped.
void stop(const bench::ChildHost& host) {
  int status = 0;
  if (::kill(host.pid(), SIGSTOP) != 0 || ::waitpid(host.pid(), &status, WUNTRACED) != host.pid() ||
      !WIFSTOPPED(status)) {
    std::fprintf(stderr, "silent_list: cannot stop a host\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs <= 0) return 2;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "silent_list: needs root, to run hosts as nobody\n");
    return 2;
  }
  const std::string self = argv[0];
  const std::string folderOfSelf = self.substr(0, self.rfind('/') + 1);
  const passwd* nobodyEntry = ::getpwnam("nobody");
  const bench::HostUser nobody{nobodyEntry != nullptr ? nobodyEntry->pw_uid : 65534,
                               nobodyEntry != nullptr ? nobodyEntry->pw_gid : 65534};

  // The daemon's socket in a folder that nobody's hosts can reach.
  char folder[] = "/tmp/silent-list-XXXXXX";
  if (::mkdtemp(folder) == nullptr || ::chmod(folder, 0711) != 0) return 1;
  const std::string endpoint = std::string(folder) + "/registry.sock";
  std::string ready;
  const pid_t daemon = spawnReading({folderOfSelf + "pelquin-registryd", "--endpoint", endpoint,
                                     "--ready-fd", std::to_string(STDOUT_FILENO)},
                                    &ready, /*quiet=*/true);
  if (daemon < 0 || ready.empty()) {
    std::fprintf(stderr, "silent_list: pelquin-registryd did not start\n");
    return 1;
  }
  ::setenv("PELQUIN_REGISTRY", endpoint.c_str(), 1);
  const std::string pelquin = folderOfSelf + "pelquin";

  std::printf("%-13s %6s %7s %5s %10s %11s\n", "case", "names", "[]", "runs", "median ms",
              "slowest ms");
  bool right = true;
  {
    bench::ChildHost live("live", 10);
    {
      bench::ChildHost second("second", 10);
      right &= measure("live", pelquin, runs, 0, 20);
      stop(second);
      right &= measure("one stopped", pelquin, runs, 10, 10);
    }
    std::vector<std::unique_ptr<bench::ChildHost>> stopped;
    for (int i = 0; i < 50; ++i) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "nobody%02d", i);
      stopped.push_back(std::make_unique<bench::ChildHost>(prefix, 1, nobody));
    }
    for (const auto& host : stopped) stop(*host);
    right &= measure("many stopped", pelquin, runs, 50, 10);
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  ::rmdir(folder);
  return right ? 0 : 1;
}
