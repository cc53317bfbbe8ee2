// The service manager's request handling on arbitrary requests: the input is
// a stream of request frames from four connections, each record a selector
// byte (bits 0-1: which connection; bit 2: that connection closes first)
// then a frame as it would arrive. Frames go through the daemon's own
// decoding (decodeFrameHeader under REGISTRY_MAX_REQUEST_BYTES,
// parcelFromFrameBody) and RegistryService::answer, against a fresh registry per
// input. A frame the daemon would drop closes its connection, as the daemon
// does; a header that does not decode ends the stream.
//
// Every reply fits a reply frame and says what the registry holds: a
// registered name is found, a given-up one is not, a listing is sorted,
// complete and counts every name.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/parcel_access.h"
#include "base/wire_format.h"
#include "fuzz_check.h"
#include "ipc/frame.h"
#include "platform/limits.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "registryd/daemon_log.h"
#include "registryd/registry.h"
#include "registryd/registry_service.h"

namespace {

using platform::Parcel;
using platform::ParcelAccess;
using platform::Registry;
using platform::STATUS_OK;
using platform::String16;
using platform::WireReference;

constexpr platform::ConnectionId FIRST_CONNECTION = 2;

// The name a request's data starts with, read from a copy so that the
// request's own position is left alone.
String16 nameIn(const Parcel& data) {
  Parcel copy(data);
  copy.setDataPosition(0);
  return copy.readString16();
}

void checkList(const Registry& registry, const Parcel& reply) {
  reply.setDataPosition(0);
  int32_t total = -1;
  int32_t count = -1;
  FUZZ_CHECK(reply.readInt32(&total) == STATUS_OK && reply.readInt32(&count) == STATUS_OK);
  FUZZ_CHECK(static_cast<size_t>(total) == registry.size());
  FUZZ_CHECK(count >= 0 && count <= total);
  String16 previous;
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    FUZZ_CHECK(reply.readString16(&name) == STATUS_OK);
    FUZZ_CHECK(platform::isValidServiceName(name));
    FUZZ_CHECK(i == 0 || previous < name);
    FUZZ_CHECK(registry.find(name).kind == platform::REFERENCE_OBJECT);
    previous = name;
  }
  FUZZ_CHECK(reply.dataPosition() == reply.dataSize());
}

// The seeds' references carry uid 0, so that they register.
constexpr ucred PEER{1, 0, 3};

void checkReply(const Registry& registry, const platform::FrameHeader& frame, const Parcel& data,
                int32_t status, const Parcel& reply) {
  FUZZ_CHECK(platform::checkSendable(reply) == STATUS_OK);
  if (status != STATUS_OK) {
    FUZZ_CHECK(reply.dataSize() == 0);
    return;
  }
  FUZZ_CHECK(frame.target == platform::REGISTRY_OBJECT_ID);
  switch (frame.code) {
    case platform::REGISTRY_REGISTER: {
      Parcel copy(data);
      copy.setDataPosition(0);
      const String16 name = copy.readString16();
      WireReference sent;
      FUZZ_CHECK(ParcelAccess::readReference(copy, &sent) == STATUS_OK);
      FUZZ_CHECK(registry.find(name) == sent);
      // A name points only at an object of the registering user.
      FUZZ_CHECK(sent.ownerUid == PEER.uid);
      FUZZ_CHECK(reply.dataSize() == 0);
      break;
    }
    case platform::REGISTRY_LOOKUP: {
      WireReference found;
      FUZZ_CHECK(reply.dataSize() == platform::REFERENCE_BYTES);
      FUZZ_CHECK(ParcelAccess::readReference(reply, &found) == STATUS_OK);
      FUZZ_CHECK(found == registry.find(nameIn(data)));
      break;
    }
    case platform::REGISTRY_LIST:
      checkList(registry, reply);
      break;
    case platform::REGISTRY_UNREGISTER:
      FUZZ_CHECK(registry.find(nameIn(data)) == WireReference{});
      FUZZ_CHECK(reply.dataSize() == 0);
      break;
    case platform::INTERFACE_NAME_QUERY_CODE:
      FUZZ_CHECK(reply.readString16() == String16(platform::REGISTRY_INTERFACE_NAME));
      break;
    case platform::REGISTRY_SHOW_HOLDERS:
    case platform::REGISTRY_SHOW_USE:
      break;
    default:
      FUZZ_CHECK(!"an unknown code was answered with STATUS_OK");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  platform::DaemonLog log;
  platform::RegistryService service(&log, 0);
  const Registry& registry = service.registry();
  platform::Credentials peer;
  peer.pid = PEER.pid;
  peer.uid = PEER.uid;
  peer.gid = PEER.gid;
  size_t offset = 0;
  while (size - offset > platform::FRAME_HEADER_BYTES) {
    const uint8_t selector = bytes[offset++];
    const platform::ConnectionId connection = FIRST_CONNECTION + (selector & 3);
    if ((selector & 4) != 0) service.connectionClosed(connection);

    platform::FrameHeader frame;
    if (platform::decodeFrameHeader(bytes + offset, platform::REGISTRY_MAX_REQUEST_BYTES, &frame) !=
            STATUS_OK ||
        frame.kind != platform::FRAME_TRANSACTION) {
      break;
    }
    offset += platform::FRAME_HEADER_BYTES;
    if (size - offset < frame.bodySize()) break;
    Parcel data;
    const int32_t parsed =
        platform::parcelFromFrameBody(frame, bytes + offset, frame.bodySize(), &data);
    offset += frame.bodySize();
    if (parsed != STATUS_OK) {
      service.connectionClosed(connection);
      continue;
    }

    int32_t status = 1;
    Parcel reply;
    const std::string why = service.answer(connection, peer, frame, data, &status, &reply);
    if (!why.empty()) {
      service.connectionClosed(connection);
      continue;
    }
    checkReply(registry, frame, data, status, reply);
    FUZZ_CHECK(registry.size() <= platform::REGISTRY_MAX_NAMES);
  }
  return 0;
}
