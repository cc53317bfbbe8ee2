// registry-peer ENDPOINT COMMAND...: a client of pelquin-registryd for the
// tests that need one as another user. Runs each command in order, printing
// one line for each, then "done" and holds its connections (and the names
// they hold) until its standard input ends. Commands:
//   register NAME    prints the status's name (OK, PERMISSION_DENIED, ...)
//   connections N    opens N more connections, each answering one lookup
//                    or closed by the daemon; prints how many were answered
//   half-sent N      opens N more connections, each answering one lookup,
//                    then leaves part of a request's header on each and on
//                    the first; prints how many were answered
//   list             prints "COUNT TOTAL" of the first page of names
//   list-unread      asks for the first page on the first connection and
//                    leaves it unread: prints "queued" once its first bytes
//                    came (the daemon then holds the rest of a page larger
//                    than the socket takes), "nothing" after 10 s without
//   read-list        reads that page: prints "COUNT TOTAL", or the status
//                    of the receive that failed
//   show-use         prints the status of the administrators' request
// Test code only.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/parcel_access.h"
#include "base/unique_fd.h"
#include "base/wire_format.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/raw_frame.h"

namespace {

using namespace platform;

int32_t receiveReply(int fd, Parcel* reply) {
  FrameHeader header;
  const int32_t status = receiveFrame(fd, PARCEL_MAX_BYTES, &header, reply);
  return status != STATUS_OK ? status : static_cast<int32_t>(header.target);
}

int32_t call(int fd, uint32_t code, const Parcel& data, Parcel* reply) {
  const int32_t status = sendFrame(fd, FRAME_TRANSACTION, REGISTRY_OBJECT_ID, code, 0, data);
  return status != STATUS_OK ? status : receiveReply(fd, reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string endpoint = argv[1];
  std::vector<UniqueFd> held;
  held.emplace_back();
  if (connectUnix(endpoint.data(), endpoint.size(), false, &held.back()) != STATUS_OK) return 1;
  const int first = held.back().get();
  for (int i = 2; i < argc; ++i) {
    const std::string command = argv[i];
    Parcel data, reply;
    if (command == "register" && i + 1 < argc) {
      data.writeString16(String16(argv[++i]));
      ParcelAccess::writeReference(&data, WireReference{REFERENCE_OBJECT, 1, 42, ::geteuid()});
      std::printf("%s\n", statusName(call(first, REGISTRY_REGISTER, data, &reply)));
    } else if (command == "connections" && i + 1 < argc) {
      const int count = std::atoi(argv[++i]);
      int answered = 0;
      data.writeString16(String16("x"));
      for (int n = 0; n < count; ++n) {
        held.emplace_back();
        if (connectUnix(endpoint.data(), endpoint.size(), false, &held.back()) == STATUS_OK &&
            call(held.back().get(), REGISTRY_LOOKUP, data, &reply) == STATUS_OK) {
          ++answered;
        }
      }
      std::printf("%d\n", answered);
    } else if (command == "half-sent" && i + 1 < argc) {
      const int count = std::atoi(argv[++i]);
      int answered = 0;
      data.writeString16(String16("x"));
      FrameHeader header;
      header.kind = FRAME_TRANSACTION;
      header.target = REGISTRY_OBJECT_ID;
      header.code = REGISTRY_LOOKUP;
      const std::vector<uint8_t> frame = testkit::frameBytes(header, data);
      const size_t part = FRAME_HEADER_BYTES / 2;
      for (int n = 0; n < count; ++n) {
        held.emplace_back();
        if (connectUnix(endpoint.data(), endpoint.size(), false, &held.back()) == STATUS_OK &&
            call(held.back().get(), REGISTRY_LOOKUP, data, &reply) == STATUS_OK &&
            sendAll(held.back().get(), frame.data(), part) == STATUS_OK) {
          ++answered;
        }
      }
      // Answered after the daemon took in every part above, which came first.
      if (call(first, REGISTRY_LOOKUP, data, &reply) != STATUS_OK) answered = -1;
      if (sendAll(first, frame.data(), part) != STATUS_OK) answered = -1;
      std::printf("%d\n", answered);
    } else if (command == "list") {
      data.writeInt32(0);
      const int32_t status = call(first, REGISTRY_LIST, data, &reply);
      const int32_t total = reply.readInt32();
      std::printf("%d %d\n", status == STATUS_OK ? reply.readInt32() : -1, total);
    } else if (command == "list-unread") {
      data.writeInt32(0);
      pollfd first{held.front().get(), POLLIN, 0};
      const bool sent = sendFrame(first.fd, FRAME_TRANSACTION, REGISTRY_OBJECT_ID, REGISTRY_LIST, 0,
                                  data) == STATUS_OK;
      std::printf("%s\n", sent && ::poll(&first, 1, 10000) == 1 ? "queued" : "nothing");
    } else if (command == "read-list") {
      const int32_t status = receiveReply(held.front().get(), &reply);
      const int32_t total = reply.readInt32();
      if (status == STATUS_OK) std::printf("%d %d\n", reply.readInt32(), total);
      if (status != STATUS_OK) std::printf("%s\n", statusName(status));
    } else if (command == "show-use") {
      std::printf("%s\n", statusName(call(first, REGISTRY_SHOW_USE, data, &reply)));
    } else {
      std::fprintf(stderr, "registry-peer: unknown command %s\n", command.c_str());
      return 2;
    }
  }
  std::printf("done\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
