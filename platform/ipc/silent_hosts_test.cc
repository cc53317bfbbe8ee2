// What a process remembers of silent hosts: probe-host processes as nobody,
// stopped (SIGSTOP) and continued, asked their interface by this process;
// and the memory's rules (which uids share it, for how long) on a clock of
// the test's own.
#include "ipc/silent_hosts.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/wire_coding.h"
#include "ipc/connection_pool.h"
#include "ipc/io.h"
#include "ipc/object_refs.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_host.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watchdog.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Far longer than any wait these cases expect, far shorter than the long
// deadlines they give.
constexpr auto WATCHDOG = 10s;
constexpr int LONG_DEADLINE_MS = 60000;

// A probe-host process run as nobody; its reference once it listens.
struct ProbeHost {
  explicit ProbeHost(const std::string& program) {
    testkit::Launch launch;
    launch.argv = {program};
    launch.readyFd = probe::READY_FD;
    launch.user = testkit::nobody();
    launch.descriptors = {{STDERR_FILENO, STDERR_FILENO}};
    child = testkit::spawn(launch);
    EXPECT_EQ(::read(child.readiness(), &reference, sizeof(reference)),
              static_cast<ssize_t>(sizeof(reference)))
        << child.error();
  }
  // Returns once the process has stopped, so that it can answer nothing.
  void stop() {
    int status = 0;
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    ASSERT_EQ(::waitpid(child.pid(), &status, WUNTRACED), child.pid());
  }

  testkit::Child child;
  WireReference reference{};
};

// `code` with an empty parcel, and a deadline unless `timeoutMs` is 0.
int32_t ask(const WireReference& target, int timeoutMs, uint32_t code = INTERFACE_NAME_QUERY_CODE) {
  sp<IBinder> object;
  if (objectFor(target, &object) != STATUS_OK) return STATUS_BAD_VALUE;
  CallOptions options;
  options.timeoutMs = timeoutMs;
  Parcel reply;
  return object->sendTransaction(code, Parcel(), &reply, 0, options);
}

TEST(SilentHosts, AStoppedHostCostsOneDeadlineAndItsUserOnlyShortOnes) {
  TESTKIT_SKIP_UNLESS_ROOT();
  testkit::TempFolder folder("silent-hosts", testkit::TempFolder::Reach::SEARCH);
  const std::string program = folder.copyIn(PROBE_HOST_PATH, "probe-host");
  ProbeHost first(program), second(program);
  first.stop();
  second.stop();

  EXPECT_EQ(ask(first.reference, 300), STATUS_TIMED_OUT);
  {
    testkit::Waiting waiting("queries to the user's stopped hosts", WATCHDOG);
    // Any object of that host, whatever the deadline, and from another thread.
    WireReference otherObject = first.reference;
    ++otherObject.objectId;
    auto pending =
        std::async(std::launch::async, [&] { return ask(otherObject, LONG_DEADLINE_MS); });
    EXPECT_EQ(pending.get(), STATUS_TIMED_OUT);
    EXPECT_EQ(ask(second.reference, LONG_DEADLINE_MS), STATUS_TIMED_OUT);
  }
  // Continued, the host answers a call without a deadline, sent after it was
  // remembered; from then on its queries are answered again.
  ASSERT_EQ(::kill(first.child.pid(), SIGCONT), 0);
  testkit::Waiting waiting("a call to the continued host", WATCHDOG);
  EXPECT_EQ(ask(first.reference, 0, probe::ECHO_INT), STATUS_OK);
  EXPECT_EQ(ask(first.reference, INTERFACE_QUERY_TIMEOUT_MS), STATUS_OK);
}

// A host whose backlog is full: the query's deadline, not the 3 seconds a
// connect may wait for room, bounds the wait.
TEST(SilentHosts, AFullBacklogIsWaitedForNoLongerThanTheDeadline) {
  const WireReference host{REFERENCE_OBJECT, 1, 0x51E7BAC4106A11FFull, ::geteuid()};
  const std::string name = hostEndpointName(host.hostId);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), queued, refused;
  sockaddr_un address{AF_UNIX, {}};
  name.copy(address.sun_path + 1, name.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  ASSERT_EQ(connectUnix(name.data(), name.size(), true, &queued), STATUS_OK);
  ASSERT_NE(connectUnix(name.data(), name.size(), true, &refused), STATUS_OK) << "room is left";
  // Watched for less than a connect would wait.
  testkit::Waiting waiting("a query that waits for room in the backlog", 2s);
  EXPECT_EQ(ask(host, 200), STATUS_TIMED_OUT);
}

// The test's clock, which moves only when a case says.
SilentHosts::Clock::time_point testNow;
SilentHosts::Clock::time_point testClock() { return testNow; }

// The rules on the test's clock, after one query to host `silent` (of uid
// 1000) and one to a host of root waited their 3 s in vain at `t`.
TEST(SilentHosts, RemembersForALimitedTimeAndUntilALaterAnswer) {
  using Clock = SilentHosts::Clock;
  const WireReference silent{REFERENCE_OBJECT, 1, 0xA, 1000},
      sameUser{REFERENCE_OBJECT, 1, 0xB, 1000}, root{REFERENCE_OBJECT, 1, 0xD, 0},
      otherRoot{REFERENCE_OBJECT, 1, 0xE, 0};
  const Clock::time_point t = Clock::now();
  const auto remember = [&](SilentHosts& hosts, const WireReference& host, int waitedMs) {
    testNow = t - std::chrono::milliseconds(waitedMs);
    const SilentHosts::Plan plan =
        hosts.plan(host, INTERFACE_NAME_QUERY_CODE, Deadline::in(waitedMs));
    testNow = t;
    hosts.settle(host, INTERFACE_NAME_QUERY_CODE, plan, false, STATUS_TIMED_OUT);
  };
  const auto failsAtOnce = [&](SilentHosts& hosts, const WireReference& host) {
    return hosts.plan(host, INTERFACE_NAME_QUERY_CODE, Deadline::in(1000)).failAtOnce;
  };
  struct Case {
    const char* what;
    WireReference host;
    Clock::duration after;
    bool failsAtOnce, shortened;
  } cases[] = {
      {"the silent host, late in its memory", silent, 29s, true, false},
      {"another host of its user, as late", sameUser, 29s, false, true},
      {"another host of root, which has a silent one too", otherRoot, 1s, false, false},
      {"the silent host once forgotten", silent, 30s, false, false},
      {"another host of its user then", sameUser, 30s, false, false},
  };
  for (const Case& c : cases) {
    SilentHosts hosts(testClock);
    remember(hosts, silent, INTERFACE_QUERY_TIMEOUT_MS);
    remember(hosts, root, INTERFACE_QUERY_TIMEOUT_MS);
    testNow = t + c.after;
    const SilentHosts::Plan plan =
        hosts.plan(c.host, INTERFACE_NAME_QUERY_CODE, Deadline::in(LONG_DEADLINE_MS));
    EXPECT_EQ(plan.failAtOnce, c.failsAtOnce) << c.what;
    EXPECT_EQ(plan.deadline.remainingMs() <= INTERFACE_QUERY_SHORT_TIMEOUT_MS, c.shortened)
        << c.what;
  }

  SilentHosts hosts(testClock);
  // A caller's own deadline shorter than the short wait proves nothing.
  remember(hosts, silent, 10);
  EXPECT_FALSE(failsAtOnce(hosts, silent));
  // An answer to a request sent before the host was remembered may predate
  // its silence; one to a request sent after it clears it.
  const SilentHosts::Plan before = hosts.plan(silent, probe::ECHO_INT, Deadline::never());
  remember(hosts, silent, INTERFACE_QUERY_TIMEOUT_MS);
  hosts.settle(silent, probe::ECHO_INT, before, true, STATUS_OK);
  EXPECT_TRUE(failsAtOnce(hosts, silent));
  const SilentHosts::Plan after = hosts.plan(silent, probe::ECHO_INT, Deadline::never());
  hosts.settle(silent, probe::ECHO_INT, after, true, STATUS_OK);
  EXPECT_FALSE(failsAtOnce(hosts, silent));
}

}  // namespace
}  // namespace platform
