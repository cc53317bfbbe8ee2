// The service manager's client against a scripted one.
#include "platform/service_manager.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/wire_format.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/limits.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/vector.h"
#include "tests/support/fake_registry.h"

namespace platform {
namespace {

using testkit::FakeRegistry;

// Bounds a script's wait for its client, which the client's own bounds keep
// well within.
constexpr int SCRIPT_WAIT_MS = 10000;

// The next request on `fd`; false when the client went or sent nothing.
bool nextRequest(int fd, Parcel* request) {
  pollfd ready{fd, POLLIN, 0};
  FrameHeader header;
  return ::poll(&ready, 1, SCRIPT_WAIT_MS) == 1 &&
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
  const int late = REGISTRY_TIMEOUT_MS * 2 / 3;
  FakeRegistry registry([late](size_t index, UniqueFd connection) {
    if (index == 0) {
      pollfd second{connection.get(), POLLIN, 0};
      Parcel request;
      if (!nextRequest(connection.get(), &request) || !answerNotFound(connection.get()) ||
          ::poll(&second, 1, SCRIPT_WAIT_MS) != 1) {
        return;
      }
      stall(connection.get(), late);
      return;  // closed unread: the client sees a reset
    }
    Parcel request;
    if (!nextRequest(connection.get(), &request)) return;
    stall(connection.get(), late);
    (void)answerNotFound(connection.get());
  });
  const sp<ServiceManager> manager = connectServiceManager(registry.endpoint().c_str());
  ASSERT_NE(manager, nullptr);
  sp<IBinder> service;
  ASSERT_EQ(manager->lookupService(String16("a"), &service), STATUS_OK);
  EXPECT_EQ(manager->lookupService(String16("a"), &service), STATUS_TIMED_OUT);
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
    FakeRegistry registry([&](size_t, UniqueFd connection) {
      // Three pages of one name each, and the connection closes after them.
      Parcel request;
      for (int i = 0; i < 3 && nextRequest(connection.get(), &request); ++i) {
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

}  // namespace
}  // namespace platform
