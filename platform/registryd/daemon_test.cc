// The real pelquin-registryd, started in a fresh folder and spoken to in raw
// frames.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/parcel_access.h"
#include "base/unique_fd.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_frame.h"
#include "tests/support/registry_client.h"
#include "tests/support/registry_daemon.h"

namespace platform {
namespace {

using testkit::DaemonLaunch;
using testkit::nameParcel;
using testkit::registerRequest;
using testkit::RegistryDaemonTest;
using Client = testkit::RegistryClient;
using Reply = testkit::RegistryReply;

class DaemonTest : public RegistryDaemonTest {
 protected:
  DaemonTest() : RegistryDaemonTest("registryd-test") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegistryDaemonTest::SetUp());
    // A folder that does not exist yet: the daemon makes it.
    endpoint_ = folder_ + "/run/registry.sock";
  }

  // Starts the daemon on endpoint_; see startDaemon.
  bool start(pid_t* pid, rlim_t fileLimit = 0) {
    DaemonLaunch launch;
    launch.endpoint = endpoint_;
    launch.log = log_;
    launch.fileLimit = fileLimit;
    return testkit::startDaemon(launch, pid);
  }

  void startDaemon() { ASSERT_TRUE(start(&pid_)) << readLog(); }

  // Looks `name` up until it is gone, for at most 100 ms: the daemon learns
  // of a closed connection in its own time.
  bool goneSoon(Client& client, const String16& name) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (client.lookup(name) != 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
    }
    return true;
  }

  std::string endpoint_;
};

TEST_F(DaemonTest, RegistersLooksUpListsAndAnswersTheInterfaceQuery) {
  startDaemon();
  struct stat info;
  ASSERT_EQ(::stat(endpoint_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);

  Client client(endpoint_);
  EXPECT_EQ(client.registerName(String16("beta"), 2), STATUS_OK);
  EXPECT_EQ(client.registerName(String16("alpha"), 1), STATUS_OK);
  EXPECT_EQ(client.registerName(String16("caf\xc3\xa9\x7f"), 3), STATUS_BAD_NAME);
  EXPECT_EQ(client.registerName(String16("caf\xc3\xa9\xc2\x9b"), 3), STATUS_OK);
  // U+061C, U+202E and U+2028, between a character of four bytes and a quote.
  const String16 bidi("\xf0\x9f\x98\x80\xd8\x9c\xe2\x80\xae\xe2\x80\xa8\"");
  EXPECT_EQ(client.registerName(bidi, 4), STATUS_OK);
  EXPECT_EQ(client.lookup(String16("alpha")), 1);
  EXPECT_EQ(client.lookup(String16("missing")), 0);
  EXPECT_EQ(client.list(), (std::vector<String16>{String16("alpha"), String16("beta"),
                                                  String16("caf\xc3\xa9\xc2\x9b"), bidi}));

  Reply name = client.call(INTERFACE_NAME_QUERY_CODE, Parcel());
  EXPECT_EQ(name.status, STATUS_OK);
  EXPECT_EQ(name.data.readString16(), String16(REGISTRY_INTERFACE_NAME));
  EXPECT_EQ(client.call(77, Parcel()).status, STATUS_UNKNOWN_CODE);
  EXPECT_EQ(client.call(REGISTRY_LOOKUP, Parcel(), 5).status, STATUS_BAD_VALUE);
  Parcel negative;
  negative.writeInt32(-1);
  EXPECT_EQ(client.call(REGISTRY_LIST, negative).status, STATUS_BAD_VALUE);

  // The log names the registering process, escapes what a terminal would act
  // on, and the connection survived all of the above.
  std::string pid = "pid " + std::to_string(::getpid()) + " uid " + std::to_string(::getuid());
  EXPECT_NE(readLog().find("registered \"alpha\" for " + pid), std::string::npos) << readLog();
  EXPECT_NE(readLog().find("registered \"caf\xc3\xa9\\xc2\\x9b\""), std::string::npos) << readLog();
  EXPECT_NE(readLog().find("registered \"\xf0\x9f\x98\x80\\u061C\\u202E\\u2028\\x22\""),
            std::string::npos)
      << readLog();
  EXPECT_EQ(client.lookup(String16("beta")), 2);
}

TEST_F(DaemonTest, NamesBelongToTheirConnectionAndGoWithIt) {
  startDaemon();
  Client observer(endpoint_);
  {
    Client holder(endpoint_);
    Client other(endpoint_);
    ASSERT_EQ(holder.registerName(String16("held"), 1), STATUS_OK);
    ASSERT_EQ(holder.registerName(String16("second"), 2), STATUS_OK);
    EXPECT_EQ(other.registerName(String16("held"), 9), STATUS_NAME_TAKEN);
    Parcel name;
    name.writeString16(String16("held"));
    EXPECT_EQ(other.call(REGISTRY_UNREGISTER, name).status, STATUS_NOT_OWNER);
    EXPECT_EQ(observer.lookup(String16("held")), 1);
    EXPECT_EQ(holder.call(REGISTRY_UNREGISTER, name).status, STATUS_OK);
    EXPECT_EQ(observer.lookup(String16("held")), 0);
    ASSERT_EQ(other.registerName(String16("held"), 9), STATUS_OK);
  }
  EXPECT_TRUE(goneSoon(observer, String16("held")));
  EXPECT_TRUE(goneSoon(observer, String16("second")));
  EXPECT_NE(readLog().find("removed \"second\" (connection closed)"), std::string::npos);
  EXPECT_NE(readLog().find("removed \"held\" (given up)"), std::string::npos);
}

TEST_F(DaemonTest, BadFramesDropOnlyTheirConnection) {
  startDaemon();
  Client good(endpoint_);
  ASSERT_EQ(good.registerName(String16("good"), 1), STATUS_OK);

  auto frame = [](uint32_t kind, uint32_t code, uint32_t dataSize,
                  std::vector<uint32_t> objects = {}, const Parcel& data = Parcel()) {
    const auto* table = reinterpret_cast<const uint8_t*>(objects.data());
    std::vector<uint8_t> body(table, table + 4 * objects.size());
    body.insert(body.end(), data.data(), data.data() + data.dataSize());
    return testkit::rawFrame(
        {kind, REGISTRY_OBJECT_ID, code, 0, dataSize, uint32_t(objects.size())}, body);
  };
  // A register request whose reference is not in the object table.
  Parcel unlisted;
  unlisted.writeString16(String16("bad"));
  unlisted.writeInt32(REFERENCE_OBJECT);
  // A reference at offset 8 of 24 bytes would stick out of the data.
  Parcel sixteen;
  for (int i = 0; i < 6; ++i) sixteen.writeInt32(0);
  std::vector<uint8_t> truncated = frame(FRAME_TRANSACTION, REGISTRY_LOOKUP, 0);
  truncated.resize(FRAME_HEADER_BYTES / 2);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Whether the client stops writing after them; otherwise the daemon must
    // see the fault in what it got.
    bool thenShutDown;
  };
  const Case cases[] = {
      {"garbage", std::vector<uint8_t>(64, 0xA5), false},
      {"a reply", frame(FRAME_REPLY, 0, 0), false},
      {"an oversized frame", frame(FRAME_TRANSACTION, REGISTRY_LOOKUP, 1 << 20), false},
      {"a bad object table", frame(FRAME_TRANSACTION, REGISTRY_REGISTER, 24, {8}, sixteen), false},
      {"a body that does not parse",
       frame(FRAME_TRANSACTION, REGISTRY_REGISTER, uint32_t(unlisted.dataSize()), {}, unlisted),
       false},
      {"a truncated header", truncated, true},
      {"a length that lies", frame(FRAME_TRANSACTION, REGISTRY_LOOKUP, 400), true},
  };
  for (const Case& c : cases) {
    Client bad(endpoint_);
    ASSERT_EQ(sendAll(bad.fd(), c.bytes.data(), c.bytes.size()), STATUS_OK) << c.what;
    if (c.thenShutDown) {
      ASSERT_EQ(::shutdown(bad.fd(), SHUT_WR), 0);
    }
    EXPECT_TRUE(bad.closedByPeer()) << c.what;
    EXPECT_EQ(good.lookup(String16("good")), 1) << c.what;
  }
  EXPECT_EQ(good.lookup(String16("bad")), 0);
  std::string log = readLog();
  EXPECT_NE(log.find("a bad frame header (BAD_PARCEL)"), std::string::npos) << log;
  EXPECT_NE(log.find("a bad frame header (PARCEL_TOO_LARGE)"), std::string::npos) << log;
  EXPECT_NE(log.find("a register request that does not parse"), std::string::npos) << log;
  EXPECT_NE(log.find("a request that does not parse (BAD_PARCEL)"), std::string::npos) << log;
  EXPECT_NE(log.find("closed in the middle of a frame"), std::string::npos) << log;
}

TEST_F(DaemonTest, ServesAHundredClientsAtOnce) {
  startDaemon();
  constexpr int CLIENTS = 100;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(std::make_unique<Client>(endpoint_));
  // Every request is out before any reply is read.
  for (int i = 0; i < CLIENTS; ++i) {
    String16 name(("client " + std::to_string(1000 + i)).c_str());
    EXPECT_EQ(clients[i]->send(REGISTRY_REGISTER, registerRequest(name, uint32_t(i + 1))),
              STATUS_OK);
  }
  for (int i = CLIENTS; i-- > 0;) EXPECT_EQ(clients[i]->receive().status, STATUS_OK);
  std::vector<String16> names = clients[0]->list();
  ASSERT_EQ(names.size(), size_t{CLIENTS});
  for (int i = 0; i < CLIENTS; ++i) {
    EXPECT_EQ(names[i], String16(("client " + std::to_string(1000 + i)).c_str()));
    EXPECT_EQ(clients[(i + 1) % CLIENTS]->lookup(names[i]), i + 1);
  }
}

TEST_F(DaemonTest, ADescriptorLimitBelowTheTotalLowersItForNewcomersOnly) {
  // 48 descriptors leave room for 24 connections.
  ASSERT_TRUE(start(&pid_, 48)) << readLog();
  Client first(endpoint_);
  ASSERT_EQ(first.registerName(String16("first")), STATUS_OK);
  // More connections than the daemon has descriptors for: the kernel queues
  // them all, the daemon serves 23 more and refuses the rest by its total,
  // long before its descriptors run out.
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 60; ++i) crowd.push_back(std::make_unique<Client>(endpoint_));
  int refused = 0;
  const Parcel data = nameParcel(String16("first"));
  for (auto& client : crowd) {
    FrameHeader header;
    Parcel reply;
    // A refused client finds its connection closed whether it writes or reads.
    if (sendFrame(client->fd(), FRAME_TRANSACTION, REGISTRY_OBJECT_ID, REGISTRY_LOOKUP, 0, data) !=
            STATUS_OK ||
        receiveFrame(client->fd(), PARCEL_MAX_BYTES, &header, &reply) == STATUS_PEER_GONE) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 60 - 23);
  const std::string log = readLog();
  EXPECT_NE(log.find("the descriptor limit leaves room for 24 connections, fewer than the 4096 "
                     "that the policy allows"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": 24 connections are open"), std::string::npos) << log;
  EXPECT_EQ(log.find("out of file descriptors"), std::string::npos) << log;
  EXPECT_EQ(first.lookup(String16("first")), 1);

  // Once connections close, newcomers are served again.
  crowd.clear();
  Client late(endpoint_);
  EXPECT_EQ(late.registerName(String16("late")), STATUS_OK);
  EXPECT_EQ(first.lookup(String16("late")), 1);

  // Root's reserve shrank with the total: other users still get the rest.
  TESTKIT_SKIP_UNLESS_ROOT();
  ASSERT_EQ(::chmod(folder_.c_str(), 0711), 0);
  ASSERT_EQ(::seteuid(testkit::nobody().uid), 0);
  Client user(endpoint_);
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(user.lookup(String16("late")), 1) << readLog();
}

TEST_F(DaemonTest, ListsPastOneParcelInPages) {
  startDaemon();
  Client client(endpoint_);
  // 255-unit names take 516 bytes each, so 3000 of them need two pages.
  std::vector<String16> expected;
  for (int i = 0; i < 3000; ++i) {
    std::string name = std::to_string(10000 + i) + std::string(NAME_MAX_UNITS - 5, 'x');
    expected.emplace_back(name.c_str());
    ASSERT_EQ(client.registerName(expected.back()), STATUS_OK);
  }
  Parcel start;
  start.writeInt32(0);
  Reply first = client.call(REGISTRY_LIST, start);
  EXPECT_EQ(first.data.readInt32(), 3000);
  int32_t count = first.data.readInt32();
  EXPECT_EQ(count, int32_t((PARCEL_MAX_BYTES - 8) / 516));
  EXPECT_EQ(client.list(), expected);
}

TEST_F(DaemonTest, StartUpGuardsTheEndpointAndSigtermCleansUp) {
  // A stale socket file: nobody listens on it any more.
  ASSERT_EQ(::mkdir((folder_ + "/run").c_str(), 0755), 0);
  {
    UniqueFd stale;
    ASSERT_EQ(listenUnix(endpoint_.data(), endpoint_.size(), false, &stale), STATUS_OK);
  }
  startDaemon();
  Client client(endpoint_);
  ASSERT_EQ(client.registerName(String16("first")), STATUS_OK);

  pid_t second = -1;
  EXPECT_FALSE(start(&second));
  EXPECT_EQ(waitFor(second), 1);
  EXPECT_NE(readLog().find("another service manager is already running on " + endpoint_ +
                           " (it holds " + endpoint_ + ".lock)"),
            std::string::npos);
  EXPECT_EQ(client.lookup(String16("first")), 1);

  EXPECT_EQ(waitFor(pid_, SIGTERM), 0);
  EXPECT_NE(::access(endpoint_.c_str(), F_OK), 0);

  // A file that is not a socket is never replaced.
  std::ofstream(endpoint_) << "keep me";
  EXPECT_FALSE(start(&second));
  EXPECT_EQ(waitFor(second), 1);
  EXPECT_EQ(::access(endpoint_.c_str(), F_OK), 0);
}

// The uid in a registered reference is what clients hold the host's
// credentials to, so it must be the registering connection's own.
TEST_F(DaemonTest, NamesPointOnlyAtObjectsOfTheRegisteringUser) {
  startDaemon();
  Client client(endpoint_);
  Parcel borrowed;
  borrowed.writeString16(String16("borrowed"));
  ParcelAccess::writeReference(&borrowed,
                               WireReference{REFERENCE_OBJECT, 1, 0x1234, ::geteuid() + 1});
  EXPECT_EQ(client.call(REGISTRY_REGISTER, borrowed).status, STATUS_PERMISSION_DENIED);
  EXPECT_EQ(client.lookup(String16("borrowed")), 0);
  EXPECT_EQ(client.registerName(String16("own"), 5), STATUS_OK);
  EXPECT_EQ(client.lookup(String16("own")), 5);
}

// A version-1 client gets a reply it can read, saying why, and the log
// says so too; an unknown version is only closed. Neither is parsed.
TEST_F(DaemonTest, PeersOfOtherProtocolVersionsAreRefusedNotMisread) {
  startDaemon();
  auto words = [](std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> bytes;
    for (uint32_t word : list) {
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(word >> shift));
    }
    return bytes;
  };
  Client old(endpoint_);
  const std::vector<uint8_t> lookup =
      words({FRAME_MAGIC_V1, FRAME_TRANSACTION, 0, REGISTRY_LOOKUP, 0, 0, 0});
  ASSERT_EQ(sendAll(old.fd(), lookup.data(), lookup.size()), STATUS_OK);
  std::vector<uint8_t> refusal(FRAME_V1_HEADER_WORDS * 4);
  ASSERT_EQ(receiveAll(old.fd(), refusal.data(), refusal.size()), STATUS_OK);
  EXPECT_EQ(refusal,
            words({FRAME_MAGIC_V1, FRAME_REPLY, uint32_t(STATUS_WRONG_VERSION), 0, 0, 0, 0}));
  EXPECT_TRUE(old.closedByPeer());

  Client future(endpoint_);
  const std::vector<uint8_t> third =
      words({0x33465150, FRAME_TRANSACTION, 0, REGISTRY_LOOKUP, 0, 0, 0, 0, 0});
  ASSERT_EQ(sendAll(future.fd(), third.data(), third.size()), STATUS_OK);
  EXPECT_TRUE(future.closedByPeer());
  const std::string log = readLog();
  EXPECT_NE(log.find("it speaks protocol version 1, not 2"), std::string::npos) << log;
  EXPECT_NE(log.find("it speaks protocol version 3, not 2"), std::string::npos) << log;
}

}  // namespace
}  // namespace platform
