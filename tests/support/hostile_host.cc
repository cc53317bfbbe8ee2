// hostile-host SERVICES PROGRAM ARG...: hosts services that misbehave on
// purpose, registers those named in SERVICES (comma-separated), then runs
// PROGRAM in its own place. Run under `pelquin-sandbox --empty`, so that
// PROGRAM (pelquin) sees the services and its own standard streams.
//
// It speaks raw frames instead of using the platform's hosting, so that it can
// send what no well-behaved host would: lying string lengths, odd sizes, frames
// over the limit, half a frame, or nothing at all. Every service name has one
// misbehaviour: the "query-" services show it in their answer to the
// interface-name query, the "call-" services answer the query with
// HOSTILE_INTERFACE and show it in their answer to any other transaction.
//
// The services live in a forked child, so that PROGRAM keeps this process's
// id; the child dies with PROGRAM. When the environment variable
// HOSTILE_HOST_NOTIFY_FD names a descriptor, the child writes one byte to it
// each time it starts to withhold a reply, so that a test knows the caller is
// now waiting; PROGRAM does not inherit that descriptor.

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "base/wire_coding.h"
#include "base/wire_format.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/forked_host.h"
#include "tests/support/raw_frame.h"
#include "tests/support/registry_client.h"

namespace {

using platform::Parcel;
using platform::String16;
using platform::UniqueFd;

constexpr const char* HOSTILE_INTERFACE = "pelquin.test.IHostile";
// A service's own status, which no platform code gives.
constexpr int32_t SERVICE_STATUS = 7;
// Bounds the wait for the killed service manager to be gone; it goes at once.
constexpr int REGISTRY_DEATH_TIMEOUT_MS = 10000;

enum class Answer {
  NAME,             // status 0 and the service's interface name
  ECHO,             // status 0 and the transaction's data as it came
  NEGATIVE_LENGTH,  // a string whose length is -2
  HUGE_LENGTH,      // a string whose length is 0x7fffffff
  OVERLONG_LENGTH,  // a string of 5 units of which only 4 follow
  STATUS,           // SERVICE_STATUS with a well-formed name
  ODD_SIZE,         // a frame announcing 5 bytes of data
  OVER_LIMIT,       // a frame announcing one word more than the parcel limit
  CUT,              // 6 bytes of a 16-byte reply, then the connection closes
  SILENCE,          // no reply; the connection is held until the caller goes
  KILL_REGISTRY,    // SIGKILL to the service manager, then the name
};

struct HostileService {
  const char* name;
  Answer onQuery;
  Answer onCall;
};

// A service's object id is its index here plus 1.
constexpr HostileService SERVICES[] = {
    {"echo", Answer::NAME, Answer::ECHO},
    {"weird-name", Answer::NAME, Answer::ECHO},
    {"control-name", Answer::NAME, Answer::ECHO},
    {"long-name", Answer::NAME, Answer::ECHO},
    {"kill-registry", Answer::KILL_REGISTRY, Answer::ECHO},
    {"query-negative-length", Answer::NEGATIVE_LENGTH, Answer::ECHO},
    {"query-huge-length", Answer::HUGE_LENGTH, Answer::ECHO},
    {"query-overlong-length", Answer::OVERLONG_LENGTH, Answer::ECHO},
    {"query-status", Answer::STATUS, Answer::ECHO},
    {"query-odd-size", Answer::ODD_SIZE, Answer::ECHO},
    {"query-over-limit", Answer::OVER_LIMIT, Answer::ECHO},
    {"query-cut", Answer::CUT, Answer::ECHO},
    {"query-silent", Answer::SILENCE, Answer::ECHO},
    {"call-negative-length", Answer::NAME, Answer::NEGATIVE_LENGTH},
    {"call-huge-length", Answer::NAME, Answer::HUGE_LENGTH},
    {"call-overlong-length", Answer::NAME, Answer::OVERLONG_LENGTH},
    {"call-status", Answer::NAME, Answer::STATUS},
    {"call-odd-size", Answer::NAME, Answer::ODD_SIZE},
    {"call-over-limit", Answer::NAME, Answer::OVER_LIMIT},
    {"call-cut", Answer::NAME, Answer::CUT},
    {"call-silent", Answer::NAME, Answer::SILENCE},
};

// The interface names of weird-name, control-name and long-name; the tests
// build the same.
String16 interfaceNameOf(std::string_view service) {
  if (service == "weird-name") {
    // Lone surrogates and 0 code units, which no UTF-8 decoding makes.
    const char16_t units[] = {u'I', 0xD800, u'x', 0, u'y', 0xDC00};
    return String16(std::u16string_view(units, std::size(units)));
  }
  if (service == "control-name") {
    // A terminal title sequence, then a forged listing line.
    return String16("\x1b]0;owned\x07red\n1\tfake: [x]\x7f");
  }
  if (service == "long-name") {
    std::u16string units;
    for (size_t i = 0; i < 100000; ++i) units.push_back(static_cast<char16_t>(u'a' + i % 10));
    return String16(units);
  }
  return String16(HOSTILE_INTERFACE);
}

// What the host shares with its serving threads; lives for the process.
struct Host {
  uint64_t hostId = 0;
  UniqueFd listener;
  testkit::RegistryClient registry{UniqueFd()};
  pid_t registryPid = -1;
  int notifyFd = -1;
};

void fail(const std::string& what) {
  std::fprintf(stderr, "hostile-host: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

int32_t sendReply(int fd, int32_t status, const Parcel& reply) {
  return platform::sendFrame(fd, platform::FRAME_REPLY, static_cast<uint32_t>(status), 0, 0, reply);
}

// A reply header announcing `dataSize` bytes, followed by `body` whatever its
// size.
int32_t sendRawReply(int fd, uint32_t dataSize, std::string_view body) {
  const std::vector<uint8_t> bytes =
      testkit::rawFrame({platform::FRAME_REPLY, 0, 0, 0, dataSize}, {body.begin(), body.end()});
  return platform::sendAll(fd, bytes.data(), bytes.size());
}

// A string length word, then the units "abcd" (8 bytes).
Parcel lyingString(int32_t length) {
  Parcel reply;
  reply.writeInt32(length);
  reply.writeInt32(0x00620061);
  reply.writeInt32(0x00640063);
  return reply;
}

void notifyWaiting(const Host& host) {
  if (host.notifyFd < 0) return;
  const char byte = 1;
  if (platform::writeAll(host.notifyFd, &byte, 1) != platform::STATUS_OK) {
    fail("cannot write to the notification descriptor");
  }
}

void killRegistry(const Host& host) {
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, host.registryPid, 0)));
  if (!process.valid() || ::kill(host.registryPid, SIGKILL) != 0) {
    fail(std::string("cannot kill the service manager: ") + std::strerror(errno));
  }
  // Readable once the process has ended, its sockets closed.
  pollfd gone{process.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&gone, 1, REGISTRY_DEATH_TIMEOUT_MS);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) fail("the service manager did not die");
}

// Answers one transaction; false when the connection must end.
bool answer(const Host& host, int fd, const HostileService& service, Answer how,
            const Parcel& data) {
  Parcel reply;
  switch (how) {
    case Answer::KILL_REGISTRY:
      killRegistry(host);
      [[fallthrough]];
    case Answer::NAME:
      reply.writeString16(interfaceNameOf(service.name));
      return sendReply(fd, platform::STATUS_OK, reply) == platform::STATUS_OK;
    case Answer::ECHO:
      return sendReply(fd, platform::STATUS_OK, data) == platform::STATUS_OK;
    case Answer::NEGATIVE_LENGTH:
      return sendReply(fd, platform::STATUS_OK, lyingString(-2)) == platform::STATUS_OK;
    case Answer::HUGE_LENGTH:
      return sendReply(fd, platform::STATUS_OK, lyingString(0x7fffffff)) == platform::STATUS_OK;
    case Answer::OVERLONG_LENGTH:
      return sendReply(fd, platform::STATUS_OK, lyingString(5)) == platform::STATUS_OK;
    case Answer::STATUS:
      reply.writeString16(String16(HOSTILE_INTERFACE));
      return sendReply(fd, SERVICE_STATUS, reply) == platform::STATUS_OK;
    case Answer::ODD_SIZE:
      return sendRawReply(fd, 5, "abcde") == platform::STATUS_OK;
    case Answer::OVER_LIMIT:
      return sendRawReply(fd, platform::PARCEL_MAX_BYTES + 4, "") == platform::STATUS_OK;
    case Answer::CUT:
      sendRawReply(fd, 16, "abcdef");
      return false;
    case Answer::SILENCE:
      notifyWaiting(host);
      // The caller sends nothing more until it has a reply, so the next read
      // ends only when it goes.
      return true;
  }
  return false;
}

void serveConnection(const Host& host, UniqueFd connection) {
  for (;;) {
    platform::FrameHeader header;
    Parcel data;
    if (platform::receiveFrame(connection.get(), platform::PARCEL_MAX_BYTES, &header, &data) !=
        platform::STATUS_OK) {
      return;
    }
    if (header.target == 0 || header.target > std::size(SERVICES)) {
      if (sendReply(connection.get(), platform::STATUS_BAD_VALUE, Parcel()) !=
          platform::STATUS_OK) {
        return;
      }
      continue;
    }
    const HostileService& service = SERVICES[header.target - 1];
    const Answer how =
        header.code == platform::INTERFACE_NAME_QUERY_CODE ? service.onQuery : service.onCall;
    if (!answer(host, connection.get(), service, how, data)) return;
  }
}

void registerService(Host& host, uint32_t objectId, const char* name) {
  const int32_t status = host.registry.registerName(String16(name), objectId, host.hostId);
  if (status != platform::STATUS_OK) {
    fail(std::string("cannot register ") + name + ": " + platform::statusName(status));
  }
}

// Listens, registers `selected` (indices into SERVICES), writes one byte to
// `ready`, then serves until the process is killed.
[[noreturn]] void runHost(const std::vector<size_t>& selected, UniqueFd ready) {
  Host host;
  do {
    if (::getrandom(&host.hostId, sizeof(host.hostId), 0) !=
        static_cast<ssize_t>(sizeof(host.hostId))) {
      fail("no random host id");
    }
  } while (host.hostId == 0);
  const std::string endpoint = platform::hostEndpointName(host.hostId);
  if (platform::listenUnix(endpoint.data(), endpoint.size(), /*abstract=*/true, &host.listener) !=
      platform::STATUS_OK) {
    fail("cannot listen on " + endpoint);
  }
  const char* registry = std::getenv(platform::REGISTRY_ENDPOINT_VARIABLE);
  if (registry != nullptr) host.registry = testkit::RegistryClient(registry);
  if (!host.registry.connected()) {
    fail("cannot reach the service manager");
  }
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(host.registry.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    fail("cannot tell the service manager's process");
  }
  host.registryPid = peer.pid;
  if (const char* notify = std::getenv("HOSTILE_HOST_NOTIFY_FD")) host.notifyFd = std::atoi(notify);

  for (size_t index : selected) {
    registerService(host, static_cast<uint32_t>(index + 1), SERVICES[index].name);
  }
  if (!testkit::signalHostReady(std::move(ready))) fail("cannot signal");

  for (;;) {
    const int fd = ::accept4(host.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail(std::string("accept failed: ") + std::strerror(errno));
    }
    std::thread([&host, connection = UniqueFd(fd)]() mutable {
      serveConnection(host, std::move(connection));
    }).detach();
  }
}

bool selectServices(std::string_view list, std::vector<size_t>* selected) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    size_t index = 0;
    while (index < std::size(SERVICES) && name != SERVICES[index].name) ++index;
    if (index == std::size(SERVICES)) return false;
    selected->push_back(index);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> selected;
  if (argc < 3 || !selectServices(argv[1], &selected)) {
    std::fputs("usage: hostile-host SERVICE[,SERVICE...] PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const bool registered = testkit::startForkedHost(
      [&selected](UniqueFd ready) { runHost(selected, std::move(ready)); });
  // PROGRAM does not inherit the test's descriptor.
  if (const char* notify = std::getenv("HOSTILE_HOST_NOTIFY_FD")) ::close(std::atoi(notify));
  if (!registered) {
    std::fputs("hostile-host: the services could not be registered\n", stderr);
    return 1;
  }
  ::execv(argv[2], argv + 2);
  std::perror("hostile-host: execv");
  return 127;
}
