// The service manager's client against a scripted one.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/wire_format.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/limits.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/vector.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_folder.h"

namespace platform {
namespace {

using testkit::FakeRegistry;

// Bounds a script's wait for its client, which the client's own bounds keep
// well within.
constexpr int SCRIPT_WAIT_MS = 10000;

// The next request on `fd`; false when the client went or sent nothing, or
// the registry goes (`stop`).
bool nextRequest(int fd, int stop, Parcel* request) {
  pollfd ready[] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  FrameHeader header;
  return ::poll(ready, 2, SCRIPT_WAIT_MS) > 0 && ready[1].revents == 0 &&
         receiveFrame(fd, PARCEL_MAX_BYTES, &header, request) == STATUS_OK;
}

bool sendReply(int fd, const Parcel& reply) {
  return sendFrame(fd, FRAME_REPLY, STATUS_OK, 0, 0, reply) == STATUS_OK;
}

bool answerNotFound(int fd) {
  Parcel notFound;
  notFound.writeStrongBinder(nullptr);
  return sendReply(fd, notFound);
}

// A slow daemon's delay, cut short when the client hangs up.
void stall(int fd, int milliseconds) { (void)peerEnded(fd, milliseconds); }

// The daemon closes the idle connection with the next lookup unread, late,
// and the lookup sent again is answered later still: past the 3 seconds the
// lookup had when it was first sent, within 3 seconds of the second send.
TEST(ServiceManagerClientTest, ALookupSentAgainKeepsItsFirstDeadline) {
  constexpr int late = REGISTRY_TIMEOUT_MS * 2 / 3;
  FakeRegistry registry([&](size_t index, UniqueFd connection, int stop) {
    if (index == 0) {
      pollfd second{connection.get(), POLLIN, 0};
      Parcel request;
      if (!nextRequest(connection.get(), stop, &request) || !answerNotFound(connection.get()) ||
          ::poll(&second, 1, SCRIPT_WAIT_MS) != 1) {
        return;
      }
      stall(connection.get(), late);
      return;  // closed unread: the client sees a reset
    }
    Parcel request;
    if (!nextRequest(connection.get(), stop, &request)) return;
    stall(connection.get(), late);
    (void)answerNotFound(connection.get());
  });
  const sp<ServiceManager> manager = connectServiceManager(registry.endpoint().c_str());
  ASSERT_NE(manager, nullptr);
  sp<IBinder> service;
  ASSERT_EQ(manager->lookupService(String16("a"), &service), STATUS_OK);
  EXPECT_EQ(manager->lookupService(String16("a"), &service), STATUS_TIMED_OUT);
}

// A lookup after seteuid() is the new user's, whichever connection it takes.
TEST(ServiceManagerClientTest, ALookupGoesUnderTheCurrentEffectiveUid) {
  TESTKIT_SKIP_UNLESS_ROOT();
  std::mutex mutex;
  std::vector<uid_t> askers;
  FakeRegistry registry([&](size_t, UniqueFd connection, int stop) {
    Credentials peer;
    if (peerProcess(connection.get(), &peer) != STATUS_OK) return;
    Parcel request;
    while (nextRequest(connection.get(), stop, &request)) {
      {
        std::lock_guard lock(mutex);
        askers.push_back(peer.uid);
      }
      if (!answerNotFound(connection.get())) return;
    }
  });
  // Nobody reaches the socket too.
  const std::string& endpoint = registry.endpoint();
  ASSERT_EQ(::chmod(endpoint.substr(0, endpoint.rfind('/')).c_str(), 0711), 0);
  ASSERT_EQ(::chmod(endpoint.c_str(), 0666), 0);
  const sp<ServiceManager> manager = connectServiceManager(endpoint.c_str());
  ASSERT_NE(manager, nullptr);
  const uid_t nobody = testkit::nobody().uid;
  sp<IBinder> service;
  EXPECT_EQ(manager->lookupService(String16("a"), &service), STATUS_OK);
  ASSERT_EQ(::seteuid(nobody), 0);
  const int32_t asNobody = manager->lookupService(String16("a"), &service);
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(asNobody, STATUS_OK);
  EXPECT_EQ(manager->lookupService(String16("a"), &service), STATUS_OK);
  std::lock_guard lock(mutex);
  EXPECT_EQ(askers, (std::vector<uid_t>{0, nobody, 0}));
}

// No name longer than NAME_MAX_UNITS is ever registered, so a page that
// holds one comes from a broken or hostile peer; taking such names would let
// it fill the client's memory up to the listing's cap of names.
TEST(ServiceManagerClientTest, AListingRefusesANameNoDaemonHolds) {
  const struct {
    size_t units;
    int32_t status;
    size_t names;
  } cases[] = {
      {NAME_MAX_UNITS, STATUS_OK, 3},
      {NAME_MAX_UNITS + 1, STATUS_BAD_PARCEL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    std::atomic<int> pages{0};
    FakeRegistry registry([&](size_t, UniqueFd connection, int stop) {
      // Three pages of one name each, and the connection closes after them.
      Parcel request;
      for (int i = 0; i < 3 && nextRequest(connection.get(), stop, &request); ++i) {
        ++pages;
        Parcel page;
        page.writeInt32(3);
        page.writeInt32(1);
        page.writeString16(String16(std::u16string(c.units, u'n')));
        if (!sendReply(connection.get(), page)) return;
      }
    });
    const sp<ServiceManager> manager = connectServiceManager(registry.endpoint().c_str());
    ASSERT_NE(manager, nullptr);
    Vector<String16> names;
    EXPECT_EQ(manager->listServiceNames(&names), c.status);
    EXPECT_EQ(names.size(), c.names);
    EXPECT_EQ(pages, c.status == STATUS_OK ? 3 : 1);
  }
}

// A forked child's exit status, or -1 when it did not end within the
// script's wait and was killed.
int statusWithin(pid_t child) {
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  pollfd exit{ended.get(), POLLIN, 0};
  const bool done = ended.valid() && ::poll(&exit, 1, SCRIPT_WAIT_MS) == 1;
  const int status = testkit::reap(child, done ? 0 : SIGKILL);
  return done ? status : -1;
}

// fork() while another thread waits for the daemon holding the manager's
// lock: the child has no such thread, and its own requests, which take that
// lock, must not wait for it.
TEST(ServiceManagerClientTest, AChildOfForkIsNotHeldByItsParentsRequest) {
  int held[2], release[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const UniqueFd heldRead(held[0]), heldWrite(held[1]), releaseRead(release[0]),
      releaseWrite(release[1]);
  FakeRegistry registry([&](size_t index, UniqueFd connection, int stop) {
    Parcel request;
    while (nextRequest(connection.get(), stop, &request)) {
      // The parent's first request is answered only once the child forked.
      if (index == 0) {
        pollfd go[] = {{releaseRead.get(), POLLIN, 0}, {stop, POLLIN, 0}};
        if (::write(heldWrite.get(), "h", 1) != 1 || ::poll(go, 2, SCRIPT_WAIT_MS) != 1) return;
      }
      if (!answerNotFound(connection.get())) return;
    }
  });
  const sp<ServiceManager> manager = connectServiceManager(registry.endpoint().c_str());
  ASSERT_NE(manager, nullptr);
  std::thread holder([&] {
    sp<IBinder> service;
    EXPECT_EQ(manager->lookupService(String16("a"), &service), STATUS_OK);
  });
  char byte;
  pollfd asked{heldRead.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, SCRIPT_WAIT_MS), 1) << "the lookup never reached the daemon";
  ASSERT_EQ(::read(heldRead.get(), &byte, 1), 1);
  const pid_t child = ::fork();
  if (child == 0) _exit(manager->unregisterService(String16("a")) == STATUS_OK ? 0 : 1);
  ASSERT_EQ(::write(releaseWrite.get(), "r", 1), 1);
  holder.join();
  EXPECT_EQ(statusWithin(child), 0)
      << "-1: the child waited for the lock of a thread it does not have";
}

// The same while another thread connects for the process's first cached
// manager, before any manager exists: the child's own lookup of the cached
// one must not wait for the cache's lock. (ctest runs each test alone, so
// no manager of an earlier test exists.)
TEST(ServiceManagerClientTest, AChildOfForkIsNotHeldByItsParentsFirstConnect) {
  testkit::TempFolder folder("manager-fork");
  const std::string endpoint = folder / "full.sock";
  // A listener whose backlog is full: a connect waits for room.
  const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  endpoint.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  UniqueFd queued;
  ASSERT_EQ(connectUnix(endpoint.data(), endpoint.size(), false, &queued), STATUS_OK);
  ASSERT_EQ(::setenv(REGISTRY_ENDPOINT_VARIABLE, endpoint.c_str(), 1), 0);
  std::atomic<pid_t> connecting{0};
  std::thread first([&] {
    connecting = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)defaultServiceManager();
  });
  const std::string inConnect = std::to_string(SYS_connect) + " ";
  const Deadline watchdog = Deadline::in(SCRIPT_WAIT_MS);
  bool waiting = false;
  while (!waiting && !watchdog.passed()) {
    std::ifstream call("/proc/self/task/" + std::to_string(connecting) + "/syscall");
    std::string line;
    waiting = connecting != 0 && std::getline(call, line) && line.rfind(inConnect, 0) == 0;
  }
  if (!waiting) first.detach();
  ASSERT_TRUE(waiting) << "the first manager's connect never waited";
  const pid_t child = ::fork();
  if (child == 0) {
    // Somewhere that fails at once: only the cache's lock can hold it up.
    ::setenv(REGISTRY_ENDPOINT_VARIABLE, (folder / "none.sock").c_str(), 1);
    _exit(defaultServiceManager() == nullptr ? 0 : 1);
  }
  EXPECT_EQ(statusWithin(child), 0)
      << "-1: the child waited for the cache's lock of a thread it does not have";
  // Room in the backlog lets the first connect end.
  const UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  first.join();
  ::unsetenv(REGISTRY_ENDPOINT_VARIABLE);
}

}  // namespace
}  // namespace platform
