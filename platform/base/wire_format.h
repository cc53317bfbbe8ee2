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
//                    word first), uint32 owner uid. Null has every field 0.
//                    The parcel's object table lists the offset of every
//                    reference; bytes that look like one but are not in the
//                    table are plain data.
//
// A host id names a process that hosts objects. That process listens on the
// abstract Unix socket whose name is HOST_ENDPOINT_PREFIX followed by the id
// as 16 lower-case hex digits (exactly 29 bytes after the leading NUL, no
// terminator). The object id names the object within its host. The owner uid
// is the effective uid under which the host listens: a host writes its own,
// the service manager accepts a registration only for the registering
// connection's own uid, and a reference passed on keeps it. A client checks
// it against the kernel's credentials of the listening peer (SO_PEERCRED)
// when it connects, so that an abstract name that another user binds after
// the host died is never reached through the old reference. The id is random,
// so a new host of the same user does not answer the old references either.
//
// On a connection, each message is a frame: a header of FRAME_HEADER_WORDS
// uint32 words, then objectCount uint32 offsets, then dataSize bytes of data.
//   word 0  FRAME_MAGIC, which also carries the protocol's version
//   word 1  kind: FRAME_TRANSACTION or FRAME_REPLY
//   word 2  transaction: the object id at the receiving host
//           reply: the status (int32)
//   word 3  transaction: the code; reply: 0
//   word 4  transaction: the caller's flags; reply: 0
//   word 5  transaction: the call chain's id, low word; reply: 0
//   word 6  transaction: the call chain's id, high word; reply: 0
//   word 7  dataSize: at most PARCEL_MAX_BYTES, a multiple of 4
//   word 8  objectCount: at most dataSize / REFERENCE_BYTES
// Offsets are ascending, multiples of 4, at least REFERENCE_BYTES apart, and
// each reference lies wholly inside the data. Anything else is malformed and
// the receiver drops the connection.
//
// A chain id names one thread's chain of nested calls across processes: 0
// from a caller that hosts nothing, otherwise the id that the calling thread
// carries, so that a host can serve a call that comes back to it on the
// thread that waits for the call that caused it.
//
// A magic whose first three bytes are FRAME_MAGIC's and whose fourth is
// another digit comes from another version of the protocol: the receiver
// logs it and closes the connection, after a reply that the peer's version
// can read when it knows that version's layout (version 1: seven words, no
// chain id, 16-byte references), with STATUS_WRONG_VERSION. It never parses
// the rest.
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
// Two more are for administrators: only root and the daemon's own uid may
// ask them (others get STATUS_PERMISSION_DENIED).
//   REGISTRY_SHOW_HOLDERS  data: int32 start index. Reply: int32 total,
//                        int32 count, then count times: string name, int32
//                        pid, int32 uid of the process that registered it;
//                        paged as REGISTRY_LIST.
//   REGISTRY_SHOW_USE    data: none. Reply: the shares (int32 connections
//                        per user, int32 names per user, uint32 queued bytes
//                        per user, int32 connections, int32 names, int32
//                        reserved for root), string policy (its file, or
//                        what the built-in rule lets; an older daemon sent
//                        it empty when anyone might register), int32 open
//                        connections, int32 names held; int32 count, then
//                        count times: int32 uid, int32 connections, int32
//                        names, uint32 queued bytes; int32 count, then count
//                        times, oldest first: uint32 seconds ago, int32 uid,
//                        int32 pid, string what was refused; int32 the
//                        daemon's own pid (its getpid(); older daemons end
//                        before it, and older clients stop reading before
//                        it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/limits.h"

namespace platform {

inline constexpr uint32_t TOKEN_MARKER = 0x4E4B4F54;  // "TOKN" in byte order

inline constexpr size_t REFERENCE_BYTES = 20;
inline constexpr uint32_t REFERENCE_NULL = 0;
inline constexpr uint32_t REFERENCE_OBJECT = 1;

inline constexpr const char* HOST_ENDPOINT_PREFIX = "pelquin-host-";

inline constexpr uint32_t FRAME_MAGIC = 0x32465150;  // "PQF2" in byte order
inline constexpr uint32_t FRAME_PROTOCOL_VERSION = 2;
// The first three bytes of every version's magic; the fourth is the version
// as an ASCII digit.
inline constexpr uint32_t FRAME_MAGIC_FAMILY = 0x00465150;
inline constexpr uint32_t FRAME_MAGIC_VERSION_SHIFT = 24;
// Version 1's magic and header size, to refuse its peers in words they read.
inline constexpr uint32_t FRAME_MAGIC_V1 = 0x31465150;  // "PQF1"
inline constexpr size_t FRAME_V1_HEADER_WORDS = 7;
inline constexpr uint32_t FRAME_TRANSACTION = 1;
inline constexpr uint32_t FRAME_REPLY = 2;
inline constexpr size_t FRAME_HEADER_WORDS = 9;
inline constexpr size_t FRAME_HEADER_BYTES = FRAME_HEADER_WORDS * 4;

inline constexpr uint32_t REGISTRY_OBJECT_ID = 0;
inline constexpr uint32_t REGISTRY_REGISTER = 1;
inline constexpr uint32_t REGISTRY_LOOKUP = 2;
inline constexpr uint32_t REGISTRY_LIST = 3;
inline constexpr uint32_t REGISTRY_UNREGISTER = 4;
inline constexpr uint32_t REGISTRY_SHOW_HOLDERS = 5;
inline constexpr uint32_t REGISTRY_SHOW_USE = 6;
inline constexpr const char* REGISTRY_INTERFACE_NAME = "pelquin.platform.IRegistry";

// A host's own object, which no service is: transactions to it are the
// platform's. DEATH_WATCH_CODE to it tells the host that the connection is
// kept only to learn when the host dies (notifyWhenDead). The host then
// never closes that connection to make room for another, since the watcher
// would take the close for its death, and answers STATUS_OK (or
// STATUS_LIMIT_REACHED past a quarter of the uid's share of connections,
// when the connection is treated as any other). A host that does not know
// the code answers STATUS_BAD_VALUE, as for any object it does not have,
// and the watcher keeps watching. The data is empty.
inline constexpr uint32_t HOST_OBJECT_ID = 0;
inline constexpr uint32_t DEATH_WATCH_CODE = 0x5F445754;  // "_DWT"

// The daemon's requests are small; a frame with more data than this is not
// one of ours and its connection is dropped. This bounds what a client can
// make the daemon buffer.
inline constexpr size_t REGISTRY_MAX_REQUEST_BYTES = 4096;
// Connections the daemon serves at once; more are accepted and closed.
inline constexpr size_t REGISTRY_MAX_CONNECTIONS = 4096;
// Names one connection may hold, and names in the whole registry.
inline constexpr size_t REGISTRY_MAX_NAMES_PER_CONNECTION = 16384;
inline constexpr size_t REGISTRY_MAX_NAMES = 65536;

// A reference as it travels in a parcel.
struct WireReference {
  uint32_t kind = REFERENCE_NULL;
  uint32_t objectId = 0;
  uint64_t hostId = 0;
  uint32_t ownerUid = 0;

  friend bool operator==(const WireReference&, const WireReference&) = default;
};

}  // namespace platform
