/*
 * A client of the service manager that speaks raw frames over a Unix socket. Each request is a
 * FRAME_TRANSACTION carrying a code and a parcel, sent to an object, and the reply frame carries
 * the status in its target field. call pairs one send with one receive, so requests on one client
 * go strictly one after another. registerName, lookup and list build on call, with list paging
 * through the names; closedByPeer tells whether the manager has dropped the connection.
 */
#include "tests/support/registry_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/parcel_access.h"
#include "ipc/frame.h"
#include "ipc/io.h"
#include "platform/limits.h"
#include "platform/status.h"

namespace testkit {

using platform::Parcel;
using platform::String16;

// The request that lookup sends, and the start of registerRequest: the name alone, as a String16.
Parcel nameParcel(const String16& name) {
  Parcel data;
  data.writeString16(name);
  return data;
}

Parcel registerRequest(const String16& name, uint32_t objectId, uint64_t hostId) {
  Parcel data = nameParcel(name);
  // The reference names the object and the host, with this process's effective uid as its owner.
  platform::ParcelAccess::writeReference(
      &data, platform::WireReference{platform::REFERENCE_OBJECT, objectId, hostId, ::geteuid()});
  return data;
}

RegistryClient::RegistryClient(const std::string& endpoint) {
  // abstract=false, so the endpoint is a filesystem path; when the connection fails the
  // constructor returns before any timeout is set.
  if (platform::connectUnix(endpoint.data(), endpoint.size(), /*abstract=*/false, &fd_) !=
      platform::STATUS_OK) {
    return;
  }
  // A 10-second receive timeout, so that receive fails instead of waiting forever on a manager
  // that does not answer; the result of setsockopt is not checked.
  const timeval patience{10, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
}

RegistryClient::RegistryClient(platform::UniqueFd connection) : fd_(std::move(connection)) {}

int32_t RegistryClient::send(uint32_t code, const Parcel& data, uint32_t object) {
  return platform::sendFrame(fd_.get(), platform::FRAME_TRANSACTION, object, code, 0, data);
}

RegistryReply RegistryClient::receive() {
  RegistryReply reply;
  platform::FrameHeader header;
  reply.status =
      platform::receiveFrame(fd_.get(), platform::PARCEL_MAX_BYTES, &header, &reply.data);
  if (reply.status == platform::STATUS_OK) {
    // A reply's status travels in its target field; a frame of any other kind counts as
    // STATUS_BAD_PARCEL.
    reply.status = header.kind == platform::FRAME_REPLY ? static_cast<int32_t>(header.target)
                                                        : platform::STATUS_BAD_PARCEL;
  }
  return reply;
}

RegistryReply RegistryClient::call(uint32_t code, const Parcel& data, uint32_t object) {
  const int32_t sent = send(code, data, object);
  // When the send fails, its status comes back with an empty parcel and nothing is read.
  if (sent != platform::STATUS_OK) return RegistryReply{sent, Parcel()};
  return receive();
}

int32_t RegistryClient::registerName(const String16& name, uint32_t objectId, uint64_t hostId) {
  return call(platform::REGISTRY_REGISTER, registerRequest(name, objectId, hostId)).status;
}

int64_t RegistryClient::lookup(const String16& name) {
  RegistryReply reply = call(platform::REGISTRY_LOOKUP, nameParcel(name));
  // Every failure gives -1; otherwise the 32-bit object id comes back widened.
  if (reply.status != platform::STATUS_OK) return -1;
  platform::WireReference reference;
  if (platform::ParcelAccess::readReference(reply.data, &reference) != platform::STATUS_OK) {
    return -1;
  }
  return reference.objectId;
}

std::vector<String16> RegistryClient::list(int32_t* status) {
  std::vector<String16> names;
  if (status != nullptr) *status = platform::STATUS_OK;
  for (;;) {
    Parcel data;
    // Each request carries the number of names already received as its offset. For example, with a
    // total of 5 and 3 names in the first reply, the second request asks from 3, gets 2, and the
    // loop returns with all 5.
    data.writeInt32(static_cast<int32_t>(names.size()));
    RegistryReply reply = call(platform::REGISTRY_LIST, data);
    int32_t total = 0;
    int32_t count = 0;
    if (reply.status == platform::STATUS_OK) reply.status = reply.data.readInt32(&total);
    if (reply.status == platform::STATUS_OK) reply.status = reply.data.readInt32(&count);
    if (reply.status != platform::STATUS_OK) {
      if (status != nullptr) *status = reply.status;
      return names;
    }
    for (int32_t i = 0; i < count; ++i) names.push_back(reply.data.readString16());
    // A count of 0 or less also ends the loop, so a manager that sends nothing more cannot keep it
    // going.
    if (count <= 0 || names.size() >= static_cast<size_t>(total)) return names;
  }
}

bool RegistryClient::closedByPeer() {
  char byte;
  ssize_t got;
  do {
    got = ::recv(fd_.get(), &byte, 1, 0);
  } while (got < 0 && errno == EINTR);
  // recv returns 0 on an orderly close, and ECONNRESET counts as closed too; a byte that arrives,
  // or any other error such as the receive timeout, gives false.
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace testkit
