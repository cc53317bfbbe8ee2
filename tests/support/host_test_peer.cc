// host-test-peer: host_test's client in a process of its own, so that the
// test can run it as another user.
//   call HOST OWNER OBJECT CODE ARG...
//       makes one call, ARG being i32:N, s16:TEXT or token:NAME, and prints
//       "status S" followed by " N" for each int32 of the reply.
//   send HOST OWNER OBJECT CODE
//       opens a connection of its own and has one interface query of
//       OBJECT answered on it (so the host has admitted it and reads it in
//       turn with the rest), then sends one call without data, prints
//       "sent" once the call is in the host's socket, then "status S" once
//       it is answered.
//   switch HOST OWNER OBJECT CODE UID
//       calls, then changes its uid and gid to UID (as root, for good) and
//       calls again, printing the reply's second int32 each time.
//   hold HOST OWNER COUNT
//       opens COUNT connections and sends the first four bytes of a frame
//       on each, prints "ready" once the host has read them all, and holds
//       them until standard input ends.
//   idle HOST OWNER OBJECT COUNT
//       opens COUNT connections, each answered one interface query of
//       OBJECT (so admitted, and idle after), prints "ready N" with N the
//       number answered, and holds them until standard input ends.
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/wire_coding.h"
#include "base/wire_format.h"
#include "ipc/connection_pool.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "ipc/object_refs.h"
#include "platform/ibinder.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"

namespace {

using namespace platform;

int call(char** args, int count) {
  if (count < 4) return 2;
  WireReference reference;
  reference.kind = REFERENCE_OBJECT;
  reference.hostId = std::strtoull(args[0], nullptr, 10);
  reference.ownerUid = static_cast<uint32_t>(std::strtoul(args[1], nullptr, 10));
  reference.objectId = static_cast<uint32_t>(std::strtoul(args[2], nullptr, 10));
  const auto code = static_cast<uint32_t>(std::strtoul(args[3], nullptr, 10));
  Parcel data;
  for (int i = 4; i < count; ++i) {
    const std::string arg = args[i];
    if (arg.starts_with("i32:")) {
      data.writeInt32(std::atoi(arg.c_str() + 4));
    } else if (arg.starts_with("s16:")) {
      data.writeString16(String16(arg.c_str() + 4));
    } else if (arg.starts_with("token:")) {
      data.writeInterfaceToken(String16(arg.c_str() + 6));
    } else {
      return 2;
    }
  }
  sp<IBinder> object;
  if (objectFor(reference, &object) != STATUS_OK) return 2;
  Parcel reply;
  std::string line = "status " + std::to_string(object->sendTransaction(code, data, &reply));
  while (reply.dataPosition() + 4 <= reply.dataSize())
    line += " " + std::to_string(reply.readInt32());
  std::printf("%s\n", line.c_str());
  return 0;
}

int sendOne(char** args, int count) {
  if (count != 4) return 2;
  const uint64_t host = std::strtoull(args[0], nullptr, 10);
  const auto owner = static_cast<uint32_t>(std::strtoul(args[1], nullptr, 10));
  const auto object = static_cast<uint32_t>(std::strtoul(args[2], nullptr, 10));
  const auto code = static_cast<uint32_t>(std::strtoul(args[3], nullptr, 10));
  UniqueFd fd;
  if (connectToHost(host, owner, &fd) != STATUS_OK) return 2;
  Parcel none, name;
  CallFailure failure = CallFailure::NONE;
  if (callOverConnection(fd.get(), object, INTERFACE_NAME_QUERY_CODE, none, &name, 0,
                         Deadline::in(30000), &failure) != STATUS_OK) {
    return 2;
  }
  if (sendFrame(fd.get(), FRAME_TRANSACTION, object, code, 0, Parcel()) != STATUS_OK) return 3;
  std::printf("sent\n");
  std::fflush(stdout);
  FrameHeader header;
  Parcel reply;
  const int32_t status = receiveFrame(fd.get(), PARCEL_MAX_BYTES, &header, &reply);
  std::printf("status %d\n", status == STATUS_OK ? static_cast<int32_t>(header.target) : status);
  return 0;
}

int switchUser(char** args, int count) {
  if (count != 5) return 2;
  WireReference reference;
  reference.kind = REFERENCE_OBJECT;
  reference.hostId = std::strtoull(args[0], nullptr, 10);
  reference.ownerUid = static_cast<uint32_t>(std::strtoul(args[1], nullptr, 10));
  reference.objectId = static_cast<uint32_t>(std::strtoul(args[2], nullptr, 10));
  const auto code = static_cast<uint32_t>(std::strtoul(args[3], nullptr, 10));
  const auto uid = static_cast<uid_t>(std::strtoul(args[4], nullptr, 10));
  sp<IBinder> object;
  if (objectFor(reference, &object) != STATUS_OK) return 2;
  std::string line;
  for (int round = 0; round < 2; ++round) {
    if (round == 1 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0)) {
      return 3;
    }
    Parcel data, reply;
    if (object->sendTransaction(code, data, &reply) != STATUS_OK) return 4;
    int32_t first = 0, second = 0;
    if (reply.readInt32(&first) != STATUS_OK || reply.readInt32(&second) != STATUS_OK) return 5;
    line += (round == 0 ? "" : " ") + std::to_string(second);
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

void holdUntilInputEnds() {
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

int hold(char** args, int count) {
  if (count != 3) return 2;
  const std::string name = hostEndpointName(std::strtoull(args[0], nullptr, 10));
  std::vector<UniqueFd> held;
  for (int i = 0; i < std::atoi(args[2]); ++i) {
    UniqueFd fd;
    if (connectUnix(name.data(), name.size(), /*abstract=*/true, &fd) != STATUS_OK) continue;
    uint8_t header[FRAME_HEADER_BYTES] = {};
    FrameHeader frame;
    frame.kind = FRAME_TRANSACTION;
    frame.dataSize = 4;
    encodeFrameHeader(frame, header);
    if (sendAll(fd.get(), header, 4) == STATUS_OK) held.push_back(std::move(fd));
  }
  // Ready once the host has taken in every part (or closed the connection):
  // then none of them is idle there.
  const Deadline deadline = Deadline::in(20000);
  for (const UniqueFd& fd : held) {
    int unread = 0;
    while (::ioctl(fd.get(), SIOCOUTQ, &unread) == 0 && unread > 0 && !deadline.passed()) {
      ::poll(nullptr, 0, 1);
    }
  }
  std::printf("ready\n");
  holdUntilInputEnds();
  return 0;
}

int idle(char** args, int count) {
  if (count != 4) return 2;
  const uint64_t host = std::strtoull(args[0], nullptr, 10);
  const auto owner = static_cast<uint32_t>(std::strtoul(args[1], nullptr, 10));
  const auto object = static_cast<uint32_t>(std::strtoul(args[2], nullptr, 10));
  std::vector<UniqueFd> held;
  int answered = 0;
  for (int i = 0; i < std::atoi(args[3]); ++i) {
    held.emplace_back();
    Parcel none, reply;
    CallFailure failure = CallFailure::NONE;
    if (connectToHost(host, owner, &held.back()) == STATUS_OK &&
        callOverConnection(held.back().get(), object, INTERFACE_NAME_QUERY_CODE, none, &reply, 0,
                           Deadline::in(30000), &failure) == STATUS_OK) {
      ++answered;
    }
  }
  std::printf("ready %d\n", answered);
  holdUntilInputEnds();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "call") == 0) return call(argv + 2, argc - 2);
  if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) return hold(argv + 2, argc - 2);
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) return idle(argv + 2, argc - 2);
  if (argc >= 2 && std::strcmp(argv[1], "send") == 0) return sendOne(argv + 2, argc - 2);
  if (argc >= 2 && std::strcmp(argv[1], "switch") == 0) return switchUser(argv + 2, argc - 2);
  std::fprintf(stderr, "usage: host-test-peer call|send|switch|hold|idle ...\n");
  return 2;
}
