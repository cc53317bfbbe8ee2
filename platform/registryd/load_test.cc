// The real pelquin-registryd under load and faults: many clients at once, many
// names, clients and hosts that die at bad moments, and a long churn of
// connections. Bounded in count and time; Unix sockets only. The figures it
// measures are printed to standard error (and recorded as test properties) so
// that they can be reported; only the limits that the daemon promises are
// asserted.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/parcel_access.h"
#include "base/unique_fd.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "ipc/registry_pages.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/proc_info.h"
#include "tests/support/raw_frame.h"
#include "tests/support/registry_client.h"
#include "tests/support/registry_daemon.h"

namespace platform {
namespace {

using testkit::DaemonLaunch;
using testkit::nameParcel;
using testkit::RegistryClient;
using testkit::RegistryDaemonTest;
using testkit::RegistryReply;
using Clock = std::chrono::steady_clock;

void report(const std::string& key, const std::string& value) {
  ::testing::Test::RecordProperty(key, value);
  std::fprintf(stderr, "load figure: %s = %s\n", key.c_str(), value.c_str());
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Hands `client`'s connection over to a new process that holds it until it is
// killed (sleep, given the connection as its descriptor 3); this process's
// copy is closed. Killing it is then a client dying with the connection in
// whatever state it was left.
testkit::Child holdElsewhere(RegistryClient client) {
  testkit::Launch launch;
  launch.argv = {"/bin/sleep", "1000"};
  launch.descriptors = {{3, client.fd()}};
  return testkit::spawn(launch);
}

class LoadTest : public RegistryDaemonTest {
 protected:
  LoadTest() : RegistryDaemonTest("registryd-load") {}

  void SetUp() override {
    // A thousand clients need a thousand descriptors here as well.
    rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    ASSERT_NO_FATAL_FAILURE(RegistryDaemonTest::SetUp());
    endpoint_ = folder_ + "/registry.sock";
    DaemonLaunch launch;
    launch.endpoint = endpoint_;
    launch.log = log_;
    // Under AddressSanitizer, freed memory is held back for a while, which
    // would look like growth to the memory check; this daemon gives it back.
    std::string asan;
    if (const char* given = ::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":";
    asan += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    launch.environment = testkit::withVariable(launch.environment, "ASAN_OPTIONS", asan);
    const bool ready = testkit::startDaemon(launch, &pid_);
    ASSERT_GE(pid_, 0);
    ASSERT_TRUE(ready) << "the daemon did not start";
  }

  size_t openDescriptors() const { return testkit::openDescriptors(pid_); }

  long residentKib() const { return testkit::residentKib(pid_); }

  // Waits until the daemon holds `expected` descriptors, paced by lookups by
  // `client` (each one a round trip through the daemon's loop), for at most
  // `bound`. Returns the last count seen.
  size_t settleDescriptors(RegistryClient& client, size_t expected,
                           std::chrono::milliseconds bound) const {
    const auto limit = Clock::now() + bound;
    size_t count = openDescriptors();
    while (count != expected && Clock::now() < limit) {
      client.lookup(String16("pacing"));
      count = openDescriptors();
    }
    return count;
  }

  size_t countInLog(const std::string& text) const {
    const std::string log = readLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string endpoint_;
};

TEST_F(LoadTest, AThousandConcurrentClientsLookUp) {
  constexpr size_t CLIENTS = 1000;
  constexpr size_t THREADS = 4;
  constexpr int ROUNDS = 5;
  RegistryClient holder(endpoint_);
  ASSERT_EQ(holder.registerName(String16("target"), 77), STATUS_OK);

  std::vector<RegistryClient> clients;
  for (size_t i = 0; i < CLIENTS; ++i) {
    clients.emplace_back(endpoint_);
    ASSERT_TRUE(clients.back().connected()) << "client " << i;
  }
  // Every client's request is out before any reply is read, so all of them
  // wait on the daemon at once.
  std::atomic<size_t> wrong{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const size_t first = t * CLIENTS / THREADS;
      const size_t last = (t + 1) * CLIENTS / THREADS;
      const Parcel data = nameParcel(String16("target"));
      for (int round = 0; round < ROUNDS; ++round) {
        for (size_t i = first; i < last; ++i) {
          if (clients[i].send(REGISTRY_LOOKUP, data) != STATUS_OK) ++wrong;
        }
        for (size_t i = first; i < last; ++i) {
          RegistryReply reply = clients[i].receive();
          WireReference reference;
          if (reply.status != STATUS_OK ||
              ParcelAccess::readReference(reply.data, &reference) != STATUS_OK ||
              reference.objectId != 77) {
            ++wrong;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = millisecondsSince(start);
  EXPECT_EQ(wrong.load(), 0u);
  // The listener, epoll, signalfd and spare are among them.
  EXPECT_GE(openDescriptors(), CLIENTS + 1);
  report("concurrent_clients", std::to_string(CLIENTS));
  report("concurrent_lookups", std::to_string(CLIENTS * ROUNDS));
  report("concurrent_lookups_ms", std::to_string(elapsed));
  report("concurrent_lookups_per_second", std::to_string(CLIENTS * ROUNDS * 1000.0 / elapsed));
}

TEST_F(LoadTest, TenThousandNamesAreListedInPagesAndFound) {
  constexpr int NAMES = 10000;
  // 60 units take 124 bytes in a parcel, so the listing needs two pages.
  std::vector<String16> expected;
  for (int i = 0; i < NAMES; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%05d", i);
    std::string name = std::string("load.name.") + number + ".";
    name.resize(60, 'x');
    expected.emplace_back(name.c_str());
  }
  RegistryClient owner(endpoint_);
  auto start = Clock::now();
  for (int i = 0; i < NAMES; ++i) {
    ASSERT_EQ(owner.registerName(expected[i], static_cast<uint32_t>(i + 1)), STATUS_OK) << i;
  }
  const double registering = millisecondsSince(start);

  // A client that asks for the first page, a megabyte, and never reads it
  // must not hold up anyone else.
  RegistryClient stalled(endpoint_);
  Parcel fromStart;
  fromStart.writeInt32(0);
  ASSERT_EQ(stalled.send(REGISTRY_LIST, fromStart), STATUS_OK);

  RegistryClient reader(endpoint_);
  std::vector<String16> listed;
  int pages = 0;
  start = Clock::now();
  const int32_t listStatus = readAllPages(
      [&](const Parcel& data, Parcel* page) {
        RegistryReply answer = reader.call(REGISTRY_LIST, data);
        ++pages;
        EXPECT_EQ(answer.data.readInt32(), NAMES) << "the total on page " << pages;
        answer.data.setDataPosition(0);
        *page = std::move(answer.data);
        return answer.status;
      },
      [&](const Parcel& page) {
        String16 name;
        if (page.readString16(&name) != STATUS_OK) return false;
        listed.push_back(std::move(name));
        return true;
      });
  const double listing = millisecondsSince(start);
  ASSERT_EQ(listStatus, STATUS_OK);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(listed, expected);

  start = Clock::now();
  for (int i = 0; i < NAMES; i += 97) EXPECT_EQ(reader.lookup(expected[i]), i + 1);
  const double lookingUp = millisecondsSince(start);
  EXPECT_EQ(reader.lookup(String16("load.name.missing")), 0);
  report("names", std::to_string(NAMES));
  report("names_register_ms", std::to_string(registering));
  report("names_list_ms", std::to_string(listing));
  report("names_list_pages", std::to_string(pages));
  report("names_lookup_ms_per_103", std::to_string(lookingUp));
}

TEST_F(LoadTest, ClientsThatDieMidMessageLeaveNothingBehind) {
  constexpr int CHILDREN = 60;
  RegistryClient observer(endpoint_);
  ASSERT_EQ(observer.registerName(String16("steady"), 5), STATUS_OK);
  const size_t idle = openDescriptors();

  // Three ways to stop half-way: in the header, in the body, and in the
  // body of a client that holds a name.
  const std::vector<uint8_t> frame = testkit::frameBytes(
      {FRAME_TRANSACTION, REGISTRY_OBJECT_ID, REGISTRY_LOOKUP}, nameParcel(String16("steady")));

  std::vector<testkit::Child> children;
  for (int k = 0; k < CHILDREN; ++k) {
    RegistryClient client(endpoint_);
    ASSERT_TRUE(client.connected());
    if (k % 3 == 2) {
      std::string name = "dying." + std::to_string(k);
      ASSERT_EQ(client.registerName(String16(name.c_str()), 9), STATUS_OK);
    }
    const size_t part = k % 3 == 0 ? FRAME_HEADER_BYTES / 2 : FRAME_HEADER_BYTES + 6;
    ASSERT_EQ(sendAll(client.fd(), frame.data(), part), STATUS_OK);
    children.push_back(holdElsewhere(std::move(client)));
    ASSERT_TRUE(children.back().started()) << children.back().error();
  }
  for (testkit::Child& child : children) EXPECT_EQ(child.wait(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(settleDescriptors(observer, idle, std::chrono::seconds(5)), idle);
  for (int k = 2; k < CHILDREN; k += 3) {
    std::string name = "dying." + std::to_string(k);
    EXPECT_EQ(observer.lookup(String16(name.c_str())), 0) << name;
  }
  EXPECT_EQ(observer.lookup(String16("steady")), 5);
  EXPECT_EQ(countInLog("closed in the middle of a frame"), size_t{CHILDREN});
}

TEST_F(LoadTest, NamesOfAKilledHostGo) {
  constexpr int HOSTS = 20;
  constexpr int NAMES_PER_HOST = 10;
  RegistryClient observer(endpoint_);
  for (int h = 0; h < HOSTS; ++h) {
    RegistryClient host(endpoint_);
    for (int n = 0; n < NAMES_PER_HOST; ++n) {
      std::string name = "host." + std::to_string(h) + "." + std::to_string(n);
      ASSERT_EQ(host.registerName(String16(name.c_str()), uint32_t(n + 1)), STATUS_OK);
    }
    testkit::Child holder = holdElsewhere(std::move(host));
    ASSERT_TRUE(holder.started()) << holder.error();

    const std::string last = "host." + std::to_string(h) + "." + std::to_string(NAMES_PER_HOST - 1);
    ASSERT_EQ(observer.lookup(String16(last.c_str())), NAMES_PER_HOST);
    ASSERT_EQ(holder.wait(SIGKILL), 128 + SIGKILL);
    // The daemon learns of the death in its own time. How soon is a
    // benchmark figure (bench/names_gone); this bound only keeps a daemon
    // that never notices from hanging the test.
    const auto killed = Clock::now();
    while (observer.lookup(String16(last.c_str())) != 0 && millisecondsSince(killed) < 5000) {
    }
    for (int n = 0; n < NAMES_PER_HOST; ++n) {
      std::string name = "host." + std::to_string(h) + "." + std::to_string(n);
      EXPECT_EQ(observer.lookup(String16(name.c_str())), 0) << name;
    }
  }
}

// Connects, looks up one name and closes, `count` times; the number of
// rounds that went wrong.
size_t churn(const std::string& endpoint, size_t count) {
  size_t wrong = 0;
  for (size_t i = 0; i < count; ++i) {
    RegistryClient client(endpoint);
    if (!client.connected() || client.lookup(String16("steady")) != 5) ++wrong;
  }
  return wrong;
}

TEST_F(LoadTest, AChurnOfConnectionsLeavesDescriptorsAndMemoryAsTheyWere) {
  constexpr size_t WARM_UP = 10000;
  constexpr size_t CONNECTIONS = 100000;
  constexpr size_t THREADS = 4;
  constexpr long MEMORY_TOLERANCE_KIB = 1024;
  RegistryClient observer(endpoint_);
  ASSERT_EQ(observer.registerName(String16("steady"), 5), STATUS_OK);
  const size_t idle = openDescriptors();

  // The allocator settles during the warm-up; only later growth counts.
  EXPECT_EQ(churn(endpoint_, WARM_UP), 0u);
  ASSERT_EQ(settleDescriptors(observer, idle, std::chrono::seconds(5)), idle);
  const long residentBefore = residentKib();

  // Another client keeps asking all the while, on its own connection.
  std::atomic<bool> churning{true};
  size_t observed = 0;
  size_t observedWrong = 0;
  double slowest = 0;
  std::thread watcher([&] {
    RegistryClient client(endpoint_);
    while (churning.load()) {
      const auto asked = Clock::now();
      if (client.lookup(String16("steady")) != 5) ++observedWrong;
      slowest = std::max(slowest, millisecondsSince(asked));
      ++observed;
    }
  });
  std::atomic<size_t> wrong{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] { wrong += churn(endpoint_, CONNECTIONS / THREADS); });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = millisecondsSince(start);
  churning = false;
  watcher.join();

  const size_t descriptorsAfter = settleDescriptors(observer, idle, std::chrono::seconds(5));
  const long residentAfter = residentKib();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(observedWrong, 0u);
  EXPECT_GT(observed, 0u);
  EXPECT_EQ(descriptorsAfter, idle);
  EXPECT_LE(residentAfter, residentBefore + MEMORY_TOLERANCE_KIB);
  EXPECT_EQ(observer.lookup(String16("steady")), 5);
  report("churn_connections", std::to_string(CONNECTIONS));
  report("churn_ms", std::to_string(elapsed));
  report("churn_connections_per_second", std::to_string(CONNECTIONS * 1000.0 / elapsed));
  report("churn_descriptors_before_after",
         std::to_string(idle) + " " + std::to_string(descriptorsAfter));
  report("churn_rss_kib_before_after",
         std::to_string(residentBefore) + " " + std::to_string(residentAfter));
  report("churn_observer_lookups", std::to_string(observed));
  report("churn_observer_slowest_ms", std::to_string(slowest));
}

}  // namespace
}  // namespace platform
