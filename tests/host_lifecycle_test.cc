// A host's life: stopping cleanly, its death seen by a watcher, and a call
// back into a host whose only handler thread waits for it
// (tests/support/host_child.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/wire_coding.h"
#include "base/wire_format.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/hosting.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "sandbox/demo_services.h"
#include "tests/support/child_process.h"
#include "tests/support/host_child.h"
#include "tests/support/registry_daemon.h"
#include "tests/support/temp_folder.h"

namespace hosttest {
namespace {

TEST(HostTest, AStoppedHostAnswersItsCallsInFlightClosesAndReturnsFromServing) {
  HostChild host{HostLimits()};
  sp<IBinder> probe = host.object(host.probe());
  std::thread inFlight([&] {
    Parcel data, reply;
    EXPECT_EQ(probe->sendTransaction(BLOCK, data, &reply), STATUS_OK);
  });
  host.awaitEntered();
  UniqueFd idle = host.connect();
  Parcel data, reply;
  ASSERT_EQ(probe->sendTransaction(STOP, data, &reply), STATUS_OK);
  // Idle connections close once the listener has.
  EXPECT_TRUE(closedByHost(idle.get()));
  const std::string name = hostEndpointName(host.probe().hostId);
  UniqueFd refused;
  EXPECT_EQ(connectUnix(name.data(), name.size(), true, &refused), STATUS_PEER_GONE);
  // The call in flight is answered, and only then does serve() return.
  host.releaseOne();
  inFlight.join();
  EXPECT_TRUE(host.returnedFromServe());
}

TEST(HostTest, AStoppedHostGivesUpItsNames) {
  testkit::TempFolder folder("host-test");
  ASSERT_TRUE(folder.valid());
  testkit::DaemonLaunch launch;
  launch.endpoint = folder.path() + "/registry.sock";
  launch.log = folder.path() + "/registryd.log";
  pid_t daemon = -1;
  ASSERT_TRUE(testkit::startDaemon(launch, &daemon));
  HostChild host(HostLimits(), launch.endpoint);
  sp<ServiceManager> manager = connectServiceManager(launch.endpoint.c_str());
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(manager->lookupService(String16("probe")), nullptr);
  Parcel data, reply;
  ASSERT_EQ(host.object(host.probe())->sendTransaction(STOP, data, &reply), STATUS_OK);
  EXPECT_TRUE(host.returnedFromServe());
  // The host process lives on, its connection to the daemon with it.
  sp<IBinder> found;
  EXPECT_EQ(manager->lookupService(String16("probe"), &found), STATUS_OK);
  EXPECT_EQ(found, nullptr);
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
}

TEST(HostTest, AWatcherLearnsThatAHostHasDied) {
  HostChild host{HostLimits()};
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  UniqueFd toldRead(told[0]);
  // The watcher hosts (its threads run the callback), so it is a process of
  // its own: this one forks hosts.
  const pid_t self = ::getpid();
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != self) ::_exit(1);
    const int32_t status =
        notifyWhenDead(host.object(host.probe()), [&] { (void)writeAll(told[1], "d", 1); });
    (void)writeAll(told[1], status == STATUS_OK ? "w" : "f", 1);
    for (;;) ::pause();
  }
  ::close(told[1]);
  char byte = 0;
  ASSERT_TRUE(testkit::awaitByte(toldRead.get(), "the watcher to start watching", &byte));
  ASSERT_EQ(byte, 'w');
  host.stop();
  EXPECT_TRUE(testkit::awaitByte(toldRead.get(), "the watcher to learn of the death", &byte));
  EXPECT_EQ(byte, 'd');
  ::kill(watcher, SIGKILL);
  ::waitpid(watcher, nullptr, 0);
}

TEST(HostTest, ACallBackIntoABusyHostOfOneHandlerThreadRunsOnTheWaitingThread) {
  HostLimits one;
  one.handlerThreads = 1;
  HostChild first(one);
  HostChild second{HostLimits()};
  // first's only handler calls second, which calls first back before it
  // answers: without the chain, the call back would wait for the handler
  // that waits for it.
  Parcel data, reply;
  data.writeStrongBinder(second.object(second.probe()));
  data.writeInt32(42);
  CallOptions bounded;
  bounded.timeoutMs = 20000;
  ASSERT_EQ(first.object(first.probe())->sendTransaction(CALL_BACK, data, &reply, 0, bounded),
            STATUS_OK);
  EXPECT_EQ(reply.readInt32(), STATUS_OK);  // second's RELAY
  EXPECT_EQ(reply.readInt32(), STATUS_OK);  // first's ECHO, called back
  EXPECT_EQ(reply.readInt32(), 42);
  // The handler's caller is this process again once the nested call is over.
  EXPECT_EQ(reply.readInt32(), ::getpid());
}

}  // namespace
}  // namespace hosttest
