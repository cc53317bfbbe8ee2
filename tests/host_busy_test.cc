// The host while a handler is held up: what its thread had taken besides its
// call is served by others, and calls that wait for the handler run in
// turns by their callers' uids (tests/support/host_child.h).
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/connection_pool.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/string16.h"
#include "tests/support/child_process.h"
#include "tests/support/host_child.h"
#include "tests/support/watchdog.h"

namespace hosttest {
namespace {

// Far beyond any expected delay: a wait that passes it has failed.
constexpr int BOUND_MS = 20000;

// A connection that the host has admitted and that is idle: one interface
// query answered on it. Its receives see their deadlines pass.
UniqueFd idleConnection(const HostChild& host) {
  UniqueFd fd = host.connect();
  EXPECT_EQ(setReceiveWake(fd.get(), true), STATUS_OK);
  Parcel none, name;
  CallFailure failure = CallFailure::NONE;
  EXPECT_EQ(callOverConnection(fd.get(), host.probe().objectId, INTERFACE_NAME_QUERY_CODE, none,
                               &name, 0, Deadline::in(BOUND_MS), &failure),
            STATUS_OK);
  return fd;
}

// Asks the probe's interface over `fd`: the answer must come within the
// bound whatever the handlers are doing.
void expectQueryAnswered(int fd, uint32_t probe, const char* why) {
  ASSERT_EQ(sendFrame(fd, FRAME_TRANSACTION, probe, INTERFACE_NAME_QUERY_CODE, 0, Parcel()),
            STATUS_OK);
  FrameHeader header;
  Parcel name;
  ASSERT_EQ(receiveFrame(fd, PARCEL_MAX_BYTES, &header, &name, nullptr, Deadline::in(BOUND_MS)),
            STATUS_OK)
      << why;
  EXPECT_EQ(name.readString16(), String16("pelquin.test.IHostProbe"));
}

// One thread's wait brings both calls when both came while the host was
// stopped, the blocking one first; the query after it must not wait for
// the blocked handler.
TEST(HostBusyTest, TheRestOfABatchIsServedWhileItsThreadIsHeldUpInAHandler) {
  HostLimits one;
  one.handlerThreads = 1;
  HostChild host(one);
  const testkit::Waiting watched("the host with a blocked handler");
  const UniqueFd blocking = idleConnection(host);
  const UniqueFd asking = idleConnection(host);

  ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
  int stopped = 0;
  ASSERT_EQ(::waitpid(host.pid(), &stopped, WUNTRACED), host.pid());
  ASSERT_TRUE(WIFSTOPPED(stopped));
  const uint32_t probe = host.probe().objectId;
  ASSERT_EQ(sendFrame(blocking.get(), FRAME_TRANSACTION, probe, BLOCK, 0, Parcel()), STATUS_OK);
  ASSERT_EQ(
      sendFrame(asking.get(), FRAME_TRANSACTION, probe, INTERFACE_NAME_QUERY_CODE, 0, Parcel()),
      STATUS_OK);
  ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);

  host.awaitEntered();
  FrameHeader header;
  Parcel reply;
  ASSERT_EQ(receiveFrame(asking.get(), PARCEL_MAX_BYTES, &header, &reply, nullptr,
                         Deadline::in(BOUND_MS)),
            STATUS_OK)
      << "the query waited for the blocked handler";
  EXPECT_EQ(header.target, static_cast<uint32_t>(STATUS_OK));
  EXPECT_EQ(reply.readString16(), String16("pelquin.test.IHostProbe"));

  host.releaseOne();
  ASSERT_EQ(receiveFrame(blocking.get(), PARCEL_MAX_BYTES, &header, &reply, nullptr,
                         Deadline::in(BOUND_MS)),
            STATUS_OK);
  EXPECT_EQ(header.target, static_cast<uint32_t>(STATUS_OK));
}

// On one CPU a single thread waits for events at a time. Each handler that
// blocks holds that thread, and the watch gives its place to another, until
// every handler is held: the query must still be answered.
TEST(HostBusyTest, WithOneCpuAndEveryHandlerBlockedTheQueryIsStillAnswered) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The host's child inherits this thread's CPUs.
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  HostLimits two;
  two.handlerThreads = 2;
  HostChild host(two);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
  const testkit::Waiting watched("the host with every handler blocked");
  const UniqueFd first = idleConnection(host);
  const UniqueFd second = idleConnection(host);
  const UniqueFd asking = idleConnection(host);
  const uint32_t probe = host.probe().objectId;
  for (const UniqueFd* blocking : {&first, &second}) {
    ASSERT_EQ(sendFrame(blocking->get(), FRAME_TRANSACTION, probe, BLOCK, 0, Parcel()), STATUS_OK);
    host.awaitEntered();
  }
  expectQueryAnswered(asking.get(), probe, "the query waited for the blocked handlers");
  host.releaseOne();
  host.releaseOne();
  FrameHeader header;
  Parcel reply;
  for (const UniqueFd* blocking : {&first, &second}) {
    ASSERT_EQ(receiveFrame(blocking->get(), PARCEL_MAX_BYTES, &header, &reply, nullptr,
                           Deadline::in(BOUND_MS)),
              STATUS_OK);
  }
}

// Three calls of one user wait, then one of another: the other's runs
// second, not last.
TEST(HostBusyTest, CallsWaitingForTheOnlyHandlerRunInTurnsByTheirCallersUids) {
  TESTKIT_SKIP_UNLESS_ROOT();
  HostLimits one;
  one.handlerThreads = 1;
  HostChild host(one);
  const testkit::Waiting watched("the host with calls queued");
  const UniqueFd asking = idleConnection(host);
  std::thread busy([&] {
    Parcel data, reply;
    EXPECT_EQ(host.object(host.probe())->sendTransaction(BLOCK, data, &reply), STATUS_OK);
  });
  host.awaitEntered();

  struct Waiting {
    std::string name;
    testkit::Child peer;
  };
  std::vector<Waiting> waiting;
  std::vector<std::string> args = HostChild::callArgs(host.probe(), BLOCK);
  args[0] = "send";
  for (auto [name, user] :
       {std::pair{"first 1", SECOND_USER}, std::pair{"second 1", SECOND_USER},
        std::pair{"third 1", SECOND_USER}, std::pair{"nobody", testkit::nobody()}}) {
    waiting.push_back({name, spawnPeer(user, args)});
    // Admitted before it sent, and in the host's socket before the next is
    // sent: the host's one reader meets them in this order.
    ASSERT_EQ(waiting.back().peer.readLine(), "sent") << name;
  }
  // The host's one free thread reads in order: once it has answered this,
  // it has queued the four calls before it.
  expectQueryAnswered(asking.get(), host.probe().objectId, "the query went unanswered");

  // One at a time: each queued call runs, is let go and answered, then the
  // next one runs.
  host.releaseOne();
  std::vector<std::string> answered;
  while (!waiting.empty()) {
    host.awaitEntered();
    host.releaseOne();
    std::vector<pollfd> outputs;
    for (const Waiting& w : waiting) outputs.push_back({w.peer.output(), POLLIN, 0});
    ASSERT_EQ(::poll(outputs.data(), outputs.size(), BOUND_MS), 1) << "not one call answered";
    for (size_t w = 0; w < waiting.size(); ++w) {
      if (outputs[w].revents == 0) continue;
      EXPECT_EQ(waiting[w].peer.readLine(), "status 0") << waiting[w].name;
      answered.push_back(waiting[w].name);
      waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(w));
      break;
    }
  }
  busy.join();
  EXPECT_EQ(answered, (std::vector<std::string>{"first 1", "nobody", "second 1", "third 1"}));
}

}  // namespace
}  // namespace hosttest
