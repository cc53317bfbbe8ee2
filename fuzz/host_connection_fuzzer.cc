// A hosting process's connection loop on arbitrary bytes: the input is what a
// client sends on one connection (frames, or anything else), served by
// ObjectHost::serveConnection in this process over a socketpair, with the
// sandbox's echo and demo services published as objects 1 to 5.
//
// Whatever arrives, the host answers with whole, well-formed reply frames, at
// most one per transaction it read, and stops at the first malformed frame or
// at the end of the input.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "fuzz_check.h"
#include "ipc/frame.h"
#include "ipc/object_host.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "sandbox/demo_services.h"
#include "sandbox/echo_service.h"

namespace {

using platform::UniqueFd;

platform::ObjectHost& host() {
  static platform::ObjectHost* started = [] {
    int32_t status = platform::STATUS_OK;
    platform::ObjectHost* host = platform::ObjectHost::instance(&status);
    FUZZ_CHECK(host != nullptr);
    // Published in this order, they get the object ids 1 to 5.
    FUZZ_CHECK(host->publish(platform::sp<platform::EchoService>::make(
                   platform::String16("pelquin.demo.IEcho"))) == 1);
    FUZZ_CHECK(host->publish(platform::EchoService::withoutInterface()) == 2);
    FUZZ_CHECK(host->publish(platform::sp<platform::SettingsService>::make()) == 3);
    FUZZ_CHECK(host->publish(platform::sp<platform::CounterService>::make()) == 4);
    FUZZ_CHECK(host->publish(platform::sp<platform::ClockService>::make()) == 5);
    return host;
  }();
  return *started;
}

// How long the client waits without any progress before it says which side
// is stuck, short of libFuzzer's own timeout, which would only say that the
// main thread waits for this one.
constexpr int STUCK_SECONDS = 8;

// The client's side: writes `input`, then half-closes, and meanwhile reads
// every reply until the host closes, so that neither side can block the
// other on a full socket buffer. `hostReturned` is set once serveConnection
// has returned, by which time the host's end is closed.
std::vector<uint8_t> playClient(int fd, const uint8_t* input, size_t size,
                                const std::atomic<bool>& hostReturned) {
  std::vector<uint8_t> received;
  size_t sent = 0;
  bool writing = true;
  if (size == 0) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  uint8_t buffer[65536];
  struct stat start;
  FUZZ_CHECK(::fstat(fd, &start) == 0);
  const ino_t socketInode = start.st_ino;
  int idleSeconds = 0;
  for (;;) {
    pollfd event{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&event, 1, 1000);
    if (ready < 0) {
      FUZZ_CHECK(errno == EINTR);
      continue;
    }
    if (ready == 0) {
      // The host closes its end before serveConnection returns, which wakes
      // this poll: a second look settles a timeout that raced with it.
      const bool returned = hostReturned.load();
      // A number closed under this thread and taken again by another
      // descriptor would wait here for ever, unnoticed by poll.
      struct stat now;
      FUZZ_CHECK(::fstat(fd, &now) == 0 && now.st_ino == socketInode);
      if (returned) {
        const bool hostEndClosed = ::poll(&event, 1, 0) != 0;
        FUZZ_CHECK(hostEndClosed && "the host's end stayed open after serveConnection returned");
      } else {
        FUZZ_CHECK(++idleSeconds < STUCK_SECONDS &&
                   "the host neither answered nor closed the connection");
      }
      continue;
    }
    idleSeconds = 0;
    // Something in this process closed the client's descriptor, which is no
    // one's but this thread's: without this check the loop would spin.
    FUZZ_CHECK((event.revents & POLLNVAL) == 0);
    if (writing && (event.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t put = ::send(fd, input + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) sent += static_cast<size_t>(put);
      // EPIPE: the host stopped reading, as it does after a malformed frame.
      if (put < 0 && errno != EAGAIN && errno != EINTR) writing = false;
      if (sent == size) writing = false;
      if (!writing) ::shutdown(fd, SHUT_WR);
    }
    if ((event.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return received;
      if (got > 0) received.insert(received.end(), buffer, buffer + got);
    }
  }
}

// How many transaction frames the input starts with, counting one that is
// cut short: the host answers at most that many.
size_t transactionsIn(const uint8_t* input, size_t size) {
  size_t count = 0;
  size_t offset = 0;
  while (size - offset >= platform::FRAME_HEADER_BYTES) {
    platform::FrameHeader header;
    if (platform::decodeFrameHeader(input + offset, platform::PARCEL_MAX_BYTES, &header) !=
            platform::STATUS_OK ||
        header.kind != platform::FRAME_TRANSACTION) {
      break;
    }
    ++count;
    offset += platform::FRAME_HEADER_BYTES + header.bodySize();
    if (offset > size) break;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  platform::ObjectHost& served = host();
  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  UniqueFd client(ends[0]);
  UniqueFd server(ends[1]);

  std::vector<uint8_t> replies;
  std::atomic<bool> hostReturned{false};
  std::thread peer([&] { replies = playClient(client.get(), input, size, hostReturned); });
  served.serveConnection(std::move(server));
  hostReturned.store(true);
  peer.join();

  size_t count = 0;
  size_t offset = 0;
  // A version-1 frame is refused in version 1's words, after which the host
  // closes: that refusal can only come last.
  const std::vector<uint8_t> refusal = platform::versionRefusal(1);
  while (offset < replies.size()) {
    if (replies.size() - offset == refusal.size() &&
        std::equal(refusal.begin(), refusal.end(), replies.begin() + offset)) {
      break;
    }
    FUZZ_CHECK(replies.size() - offset >= platform::FRAME_HEADER_BYTES);
    platform::FrameHeader header;
    FUZZ_CHECK(platform::decodeFrameHeader(replies.data() + offset, platform::PARCEL_MAX_BYTES,
                                           &header) == platform::STATUS_OK);
    FUZZ_CHECK(header.kind == platform::FRAME_REPLY);
    FUZZ_CHECK(header.code == 0 && header.flags == 0);
    offset += platform::FRAME_HEADER_BYTES;
    FUZZ_CHECK(replies.size() - offset >= header.bodySize());
    platform::Parcel reply;
    FUZZ_CHECK(platform::parcelFromFrameBody(header, replies.data() + offset, header.bodySize(),
                                             &reply) == platform::STATUS_OK);
    offset += header.bodySize();
    ++count;
  }
  FUZZ_CHECK(count <= transactionsIn(input, size));
  return 0;
}
