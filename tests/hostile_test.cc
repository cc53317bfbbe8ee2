// Services that misbehave on purpose, end to end: the built pelquin run under
// `pelquin-sandbox --empty` against hostile-host, with exact standard output,
// standard error and exit status. Under the sanitizer build a crash or a leak
// in pelquin shows as text on its standard error, so the exact checks catch
// those too.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "platform/parcel.h"
#include "platform/string16.h"
#include "tests/support/pelquin_run.h"

extern char** environ;

namespace {

using platform::Parcel;
using platform::String16;

constexpr const char* HOSTILE_INTERFACE = "pelquin.test.IHostile";

ProcessResult runAgainst(const std::string& services, const std::vector<std::string>& args,
                         bool mergeOutput = false) {
  std::vector<std::string> argv{PELQUIN_SANDBOX_PATH, "--empty", "--",
                                HOSTILE_HOST_PATH,    services,  PELQUIN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, mergeOutput);
}

// The interface names that hostile-host gives weird-name and long-name.
String16 weirdName() {
  const char16_t units[] = {u'I', 0xD800, u'x', 0, u'y', 0xDC00};
  return String16(std::u16string_view(units, std::size(units)));
}

String16 longName() {
  std::u16string units;
  for (size_t i = 0; i < 100000; ++i) units.push_back(static_cast<char16_t>(u'a' + i % 10));
  return String16(units);
}

std::string narrowLongName() {
  std::string text;
  for (size_t i = 0; i < 100000; ++i) text.push_back(static_cast<char>('a' + i % 10));
  return text;
}

// What echoing services send back for `call NAME 3 i32 5`.
Parcel tokenAndFive(const String16& interfaceName) {
  Parcel data;
  data.writeInterfaceToken(interfaceName);
  data.writeInt32(5);
  return data;
}

// A string length word followed by the units "abcd", as hostile-host lies.
Parcel lyingString(int32_t length) {
  Parcel reply;
  reply.writeInt32(length);
  reply.writeInt32(0x00620061);
  reply.writeInt32(0x00640063);
  return reply;
}

const char* const BAD_QUERY_SERVICES[] = {
    "query-cut",        "query-huge-length",     "query-negative-length", "query-odd-size",
    "query-over-limit", "query-overlong-length", "query-status",
};

TEST(HostileServices, ListShowsEmptyBracketsForEveryBadInterfaceReply) {
  std::string services = "weird-name,echo,long-name";
  for (const char* name : BAD_QUERY_SERVICES) services += std::string(",") + name;
  const ProcessResult run = runAgainst(services, {"list"});
  // Lone surrogates repeat the byte before them; a 0 unit adds nothing.
  EXPECT_EQ(run.out,
            "Found 10 services:\n"
            "0\techo: [pelquin.test.IHostile]\n"
            "1\tlong-name: [" +
                narrowLongName() +
                "]\n"
                "2\tquery-cut: []\n"
                "3\tquery-huge-length: []\n"
                "4\tquery-negative-length: []\n"
                "5\tquery-odd-size: []\n"
                "6\tquery-over-limit: []\n"
                "7\tquery-overlong-length: []\n"
                "8\tquery-status: []\n"
                "9\tweird-name: [IIxyy]\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(HostileServices, ListShowsControlCharactersOfAnInterfaceNameAsQuestionMarks) {
  const ProcessResult run = runAgainst("control-name,echo", {"list"});
  EXPECT_EQ(run.out,
            "Found 2 services:\n"
            "0\tcontrol-name: [?]0;owned?red?1?fake: [x]?]\n"
            "1\techo: [pelquin.test.IHostile]\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 0);
}

TEST(HostileServices, CallOfAServiceWithABadInterfaceReplyDoesNotExist) {
  for (const char* name : BAD_QUERY_SERVICES) {
    const ProcessResult run =
        runAgainst(std::string(name) + ",echo", {"call", name, "3", "i32", "5"});
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, std::string("pelquin: Service ") + name + " does not exist\n") << name;
    EXPECT_EQ(run.exitStatus, 10) << name;
  }
}

TEST(HostileServices, CallPrintsTheReplyAsItCameOrSaysWhyThereIsNone) {
  Parcel status;
  status.writeString16(String16(HOSTILE_INTERFACE));
  struct Case {
    const char* service;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      // Lying lengths are only bytes to Parcel::print.
      {"call-negative-length", "", resultLine(lyingString(-2))},
      {"call-huge-length", "", resultLine(lyingString(0x7fffffff))},
      {"call-overlong-length", "", resultLine(lyingString(5))},
      // A service's own status comes with the data it sent.
      {"call-status", "pelquin: Transaction failed: SERVICE_STATUS (7)\n", resultLine(status)},
      {"call-odd-size", "pelquin: Transaction failed: BAD_PARCEL (-4)\n", resultLine(Parcel())},
      {"call-over-limit", "pelquin: Transaction failed: PARCEL_TOO_LARGE (-5)\n",
       resultLine(Parcel())},
      {"call-cut", "pelquin: Transaction failed: PEER_GONE (-3)\n", resultLine(Parcel())},
      // The token carries the interface names unit for unit.
      {"weird-name", "", resultLine(tokenAndFive(weirdName()))},
      {"long-name", "", resultLine(tokenAndFive(longName()))},
  };
  for (const Case& c : cases) {
    const ProcessResult run = runAgainst(c.service, {"call", c.service, "3", "i32", "5"});
    EXPECT_EQ(run.out, c.out) << c.service;
    EXPECT_EQ(run.err, c.err) << c.service;
    EXPECT_EQ(run.exitStatus, 0) << c.service;
  }
}

TEST(HostileServices, ListEndsCleanlyWhenTheServiceManagerIsKilled) {
  // kill-registry kills the service manager before it answers its interface
  // query, so the lookup of the next name fails, which is said once, and
  // its service shows as empty brackets.
  const ProcessResult run = runAgainst("weird-name,kill-registry,echo", {"list"}, true);
  EXPECT_EQ(run.out,
            "Found 3 services:\n"
            "0\techo: [pelquin.test.IHostile]\n"
            "1\tkill-registry: [pelquin.test.IHostile]\n"
            "pelquin: Cannot reach the service manager: PEER_GONE (-3)\n"
            "2\tweird-name: []\n");
  EXPECT_EQ(run.exitStatus, 0);
}

// A service that takes the interface query and never answers is shown as
// one that does not name its interface, once the query's deadline passed.
TEST(HostileServices, AServiceThatNeverAnswersTheQueryIsAsGoodAsAbsent) {
  const ProcessResult listed = runAgainst("query-silent,echo", {"list"});
  EXPECT_EQ(listed.out,
            "Found 2 services:\n"
            "0\techo: [pelquin.test.IHostile]\n"
            "1\tquery-silent: []\n");
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.exitStatus, 0);
  const ProcessResult called = runAgainst("query-silent", {"call", "query-silent", "1"});
  EXPECT_EQ(called.out, "");
  EXPECT_EQ(called.err, "pelquin: Service query-silent does not exist\n");
  EXPECT_EQ(called.exitStatus, 10);
}

// Reads what is there on `fd` into `sink`; false at end of file.
bool readSome(int fd, std::string* sink) {
  char buffer[4096];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  sink->append(buffer, static_cast<size_t>(got));
  return true;
}

// The processes descended from `root`, found through /proc.
std::set<pid_t> descendantsOf(pid_t root) {
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return {};
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0 || found.count(pid) != 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "pid (comm) state ppid ...": comm may hold anything but ends at the
      // last ')'.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (found.count(parent) != 0) {
        found.insert(pid);
        grew = true;
      }
    }
    ::closedir(proc);
  }
  found.erase(root);
  return found;
}

std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// pelquin waiting for a service that never replies, under a sandbox whose
// temporary folder is one of the test's own, so that what stays behind shows.
class SilentService : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/hostile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
  }

  void TearDown() override {
    const std::string command = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  struct Outcome {
    std::string out;
    std::string err;
    int exitStatus = -1;
    // pelquin, the service manager and the service host; each must be gone.
    size_t processes = 0;
    bool allGone = false;
    bool folderEmpty = false;
  };

  // Runs pelquin ARGS against `services` and sends SIGINT to pelquin once it
  // waits: when `readyOutput` has reached its standard output, or with
  // `readyOutput` empty, when hostile-host says it withholds a reply.
  Outcome interruptWhenWaiting(const std::string& services, const std::vector<std::string>& args,
                               const std::string& readyOutput) {
    Outcome outcome;
    int fds[6];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(fds + 2, O_CLOEXEC) != 0 ||
        ::pipe2(fds + 4, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return outcome;
    }
    platform::UniqueFd outRead(fds[0]), outWrite(fds[1]), errRead(fds[2]), errWrite(fds[3]),
        notifyRead(fds[4]), notifyWrite(fds[5]);

    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "TMPDIR=", 7) != 0) env.emplace_back(*entry);
    }
    env.push_back("TMPDIR=" + folder_);
    if (readyOutput.empty()) env.push_back("HOSTILE_HOST_NOTIFY_FD=3");
    std::vector<std::string> argv{PELQUIN_SANDBOX_PATH, "--empty", "--",
                                  HOSTILE_HOST_PATH,    services,  PELQUIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    for (std::string& arg : argv) argp.push_back(arg.data());
    for (std::string& entry : env) envp.push_back(entry.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
    posix_spawn_file_actions_adddup2(&actions, notifyWrite.get(), 3);
    pid_t sandbox = -1;
    const int spawnError =
        ::posix_spawn(&sandbox, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(spawnError);
      return outcome;
    }
    outWrite.reset();
    errWrite.reset();
    notifyWrite.reset();

    // Bounds a wait that would otherwise hang the test when pelquin never
    // gets to wait; it is not how readiness is learnt.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    bool outOpen = true;
    while (!waiting && outOpen && std::chrono::steady_clock::now() < limit) {
      pollfd watched[3] = {
          {outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}, {notifyRead.get(), POLLIN, 0}};
      if (::poll(watched, 3, 1000) <= 0) continue;
      if (watched[0].revents != 0) outOpen = readSome(outRead.get(), &outcome.out);
      if (watched[1].revents != 0 && !readSome(errRead.get(), &outcome.err)) {
        watched[1].fd = -1;
      }
      if (readyOutput.empty()) {
        std::string byte;
        waiting = watched[2].revents != 0 && readSome(notifyRead.get(), &byte);
      } else {
        waiting = outcome.out.size() >= readyOutput.size();
      }
    }
    EXPECT_TRUE(waiting) << "pelquin did not wait; it wrote: " << outcome.out << outcome.err;

    const std::set<pid_t> processes = descendantsOf(sandbox);
    outcome.processes = processes.size();
    std::vector<platform::UniqueFd> watchers;
    pid_t pelquin = -1;
    for (pid_t pid : processes) {
      watchers.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (commandOf(pid) == "pelquin") pelquin = pid;
    }
    EXPECT_NE(pelquin, -1);
    if (pelquin > 0) ::kill(pelquin, SIGINT);

    // Whatever is left of the two streams, up to end of file on both.
    pollfd streams[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
      if (::poll(streams, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (streams[i].fd >= 0 && streams[i].revents != 0 && !readSome(streams[i].fd, sinks[i])) {
          streams[i].fd = -1;
        }
      }
    }
    int status = 0;
    while (::waitpid(sandbox, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // Every process that was there ends; a bounded wait, since orphans are
    // reaped in their own time.
    outcome.allGone = true;
    for (const platform::UniqueFd& watcher : watchers) {
      pollfd gone{watcher.get(), POLLIN, 0};
      if (!watcher.valid() || ::poll(&gone, 1, 10000) != 1) outcome.allGone = false;
    }
    outcome.folderEmpty = true;
    if (DIR* folder = ::opendir(folder_.c_str())) {
      while (const dirent* entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          outcome.folderEmpty = false;
        }
      }
      ::closedir(folder);
    }
    return outcome;
  }

  std::string folder_;
};

TEST_F(SilentService, ListShowsWhereItStandsAndSigintEndsIt) {
  const std::string shown =
      "Found 2 services:\n"
      "0\techo: [pelquin.test.IHostile]\n"
      "1\tquery-silent: [";
  const Outcome outcome = interruptWhenWaiting("query-silent,echo", {"list"}, shown);
  EXPECT_EQ(outcome.out, shown);
  EXPECT_EQ(outcome.err, "");
  // The sandbox reports pelquin's end by SIGINT as a shell would.
  EXPECT_EQ(outcome.exitStatus, 128 + SIGINT);
  EXPECT_EQ(outcome.processes, 3u);
  EXPECT_TRUE(outcome.allGone);
  EXPECT_TRUE(outcome.folderEmpty);
}

TEST_F(SilentService, CallWaitsForTheReplyAndSigintEndsIt) {
  const Outcome outcome = interruptWhenWaiting("call-silent", {"call", "call-silent", "3"}, "");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exitStatus, 128 + SIGINT);
  EXPECT_EQ(outcome.processes, 3u);
  EXPECT_TRUE(outcome.allGone);
  EXPECT_TRUE(outcome.folderEmpty);
}

}  // namespace
