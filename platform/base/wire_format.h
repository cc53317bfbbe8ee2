// The wire format of the platform's IPC, written down once.
//
// Everything is little-endian and 4-byte aligned. docs/wire-format.md tells
// the same with examples.
//
// Parcel data is a sequence of values:
//   int32 / uint32   4 bytes.
//   string           int32 length in UTF-16 code units, then the units
//                    (2 bytes each), then zero bytes up to a multiple of 4.
//                    Length -1 is the absent string and has no units; any
//                    other negative length is malformed.
//   interface token  uint32 TOKEN_MARKER, then the interface name as a string.
//   reference        REFERENCE_BYTES: uint32 kind (REFERENCE_NULL or
//                    REFERENCE_OBJECT), uint32 object id, uint64 host id (low
//                    word first). Null has every field 0. The parcel's object
//                    table lists the offset of every reference; bytes that
//                    look like one but are not in the table are plain data.
//
// A host id names a process that hosts objects. That process listens on the
// abstract Unix socket whose name is HOST_ENDPOINT_PREFIX followed by the id
// as 16 lower-case hex digits; the id is random, so a dead host's references
// never reach a new process. The object id names the object within its host.
//
// On a connection, each message is a frame: a header of FRAME_HEADER_WORDS
// uint32 words, then objectCount uint32 offsets, then dataSize bytes of data.
//   word 0  FRAME_MAGIC
//   word 1  kind: FRAME_TRANSACTION or FRAME_REPLY
//   word 2  transaction: the object id at the receiving host
//           reply: the status (int32)
//   word 3  transaction: the code; reply: 0
//   word 4  transaction: the caller's flags; reply: 0
//   word 5  dataSize: at most PARCEL_MAX_BYTES, a multiple of 4
//   word 6  objectCount: at most dataSize / REFERENCE_BYTES
// Offsets are ascending, multiples of 4, at least REFERENCE_BYTES apart, and
// each reference lies wholly inside the data. Anything else is malformed and
// the receiver drops the connection.
//
// A client sends one transaction at a time on a connection and reads its
// reply before it sends the next; a host answers each transaction with
// exactly one reply.
//
// The service manager is the object REGISTRY_OBJECT_ID of the daemon, whose
// endpoint is a socket path (limits.h). Its codes:
//   REGISTRY_REGISTER    data: string name, reference. Reply: status only.
//   REGISTRY_LOOKUP      data: string name. Reply: reference (null if none).
//   REGISTRY_LIST        data: int32 start index. Reply: int32 total number
//                        of names, int32 count, then count strings: the names
//                        from `start` on in code-unit order, as many as fit in
//                        one parcel. The client asks again from start + count
//                        until it has them all.
//   REGISTRY_UNREGISTER  data: string name. Reply: status only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/limits.h"

namespace platform {

inline constexpr uint32_t TOKEN_MARKER = 0x4E4B4F54;  // "TOKN" in byte order

inline constexpr size_t REFERENCE_BYTES = 16;
inline constexpr uint32_t REFERENCE_NULL = 0;
inline constexpr uint32_t REFERENCE_OBJECT = 1;

inline constexpr const char* HOST_ENDPOINT_PREFIX = "pelquin-host-";

inline constexpr uint32_t FRAME_MAGIC = 0x31465150;  // "PQF1" in byte order
inline constexpr uint32_t FRAME_TRANSACTION = 1;
inline constexpr uint32_t FRAME_REPLY = 2;
inline constexpr size_t FRAME_HEADER_WORDS = 7;
inline constexpr size_t FRAME_HEADER_BYTES = FRAME_HEADER_WORDS * 4;

inline constexpr uint32_t REGISTRY_OBJECT_ID = 0;
inline constexpr uint32_t REGISTRY_REGISTER = 1;
inline constexpr uint32_t REGISTRY_LOOKUP = 2;
inline constexpr uint32_t REGISTRY_LIST = 3;
inline constexpr uint32_t REGISTRY_UNREGISTER = 4;
inline constexpr const char* REGISTRY_INTERFACE_NAME = "pelquin.platform.IRegistry";

// The daemon's requests are small; a frame with more data than this is not
// one of ours and its connection is dropped. This bounds what a client can
// make the daemon buffer.
inline constexpr size_t REGISTRY_MAX_REQUEST_BYTES = 4096;
// Connections the daemon serves at once; more are accepted and closed.
inline constexpr size_t REGISTRY_MAX_CONNECTIONS = 4096;
// Names one connection may hold, and names in the whole registry.
inline constexpr size_t REGISTRY_MAX_NAMES_PER_CONNECTION = 16384;
inline constexpr size_t REGISTRY_MAX_NAMES = 65536;

// Client connections one hosting process serves at once, each on a thread.
inline constexpr size_t HOST_MAX_CONNECTIONS = 1024;

// A reference as it travels in a parcel.
struct WireReference {
  uint32_t kind = REFERENCE_NULL;
  uint32_t objectId = 0;
  uint64_t hostId = 0;

  friend bool operator==(const WireReference&, const WireReference&) = default;
};

}  // namespace platform
