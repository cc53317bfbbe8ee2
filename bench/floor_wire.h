/* The least a client must do to speak the platform's wire format
 * (docs/wire-format.md): connect, send one frame, read one whole frame. The
 * floor programs are built on this alone, with no parcel, no reference
 * counting and no text streams, so that what they cost is what any client of
 * the protocol must pay. Plain C, so that the C floors start with nothing but
 * the C library; the C++ list floor includes it too.
 *
 * Every function returns 0 on success and -1 on any failure; a floor that
 * fails exits with a status other than 0 and the benchmark stops. */
#ifndef PELQUIN_BENCH_FLOOR_WIRE_H
#define PELQUIN_BENCH_FLOOR_WIRE_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

/* The constants of platform/base/wire_format.h, repeated so that the C
 * floors need no C++ header. */
#define FLOOR_FRAME_MAGIC 0x32465150u
#define FLOOR_FRAME_TRANSACTION 1u
#define FLOOR_FRAME_REPLY 2u
#define FLOOR_FRAME_HEADER_BYTES 36u
#define FLOOR_REGISTRY_OBJECT 0u
#define FLOOR_REGISTRY_LOOKUP 2u
#define FLOOR_REGISTRY_LIST 3u
#define FLOOR_INTERFACE_QUERY 0x5F4E5446u
#define FLOOR_TOKEN_MARKER 0x4E4B4F54u
#define FLOOR_REFERENCE_OBJECT 1u
#define FLOOR_REFERENCE_BYTES 20u
/* Room for any reply a floor waits for: a page of names fills one parcel. */
#define FLOOR_MAX_BODY (1u << 20) + 65536u

static inline uint32_t floorLoad(const uint8_t* bytes) {
  return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
         (uint32_t)bytes[3] << 24;
}

static inline void floorStore(uint8_t* bytes, uint32_t value) {
  bytes[0] = (uint8_t)value;
  bytes[1] = (uint8_t)(value >> 8);
  bytes[2] = (uint8_t)(value >> 16);
  bytes[3] = (uint8_t)(value >> 24);
}

/* Appends an ASCII string as a wire string (length in code units, the units,
 * padding to 4) at `out`; returns the bytes written. `out` has room for
 * 4 + 2 * length + 2. */
static inline size_t floorPutString(uint8_t* out, const char* text, size_t length) {
  size_t i;
  floorStore(out, (uint32_t)length);
  for (i = 0; i < length; ++i) {
    out[4 + 2 * i] = (uint8_t)text[i];
    out[5 + 2 * i] = 0;
  }
  if (length % 2 != 0) {
    out[4 + 2 * length] = 0;
    out[5 + 2 * length] = 0;
    ++length;
  }
  return 4 + 2 * length;
}

/* A connected stream socket to a path, or to an abstract name when
 * `abstract` is set; -1 when nothing listens. */
static inline int floorConnect(const char* name, size_t length, int abstract) {
  struct sockaddr_un address;
  size_t offset = abstract ? 1 : 0;
  int fd;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (length + offset >= sizeof(address.sun_path)) return -1;
  memcpy(address.sun_path + offset, name, length);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr*)&address,
              (socklen_t)(offsetof(struct sockaddr_un, sun_path) + offset + length +
                          (abstract ? 0 : 1))) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Sends one transaction frame with no references: header and data in one
 * sendmsg, as the platform does. */
static inline int floorSend(int fd, uint32_t object, uint32_t code, const uint8_t* data,
                            size_t size) {
  uint8_t head[FLOOR_FRAME_HEADER_BYTES];
  struct iovec parts[2];
  struct msghdr message;
  ssize_t sent;
  floorStore(head, FLOOR_FRAME_MAGIC);
  floorStore(head + 4, FLOOR_FRAME_TRANSACTION);
  floorStore(head + 8, object);
  floorStore(head + 12, code);
  floorStore(head + 16, 0);
  floorStore(head + 20, 0);
  floorStore(head + 24, 0);
  floorStore(head + 28, (uint32_t)size);
  floorStore(head + 32, 0);
  parts[0].iov_base = head;
  parts[0].iov_len = sizeof(head);
  parts[1].iov_base = (void*)data;
  parts[1].iov_len = size;
  memset(&message, 0, sizeof(message));
  message.msg_iov = parts;
  message.msg_iovlen = size > 0 ? 2 : 1;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  /* Frames this small always go whole on a Unix stream socket. */
  return sent == (ssize_t)(sizeof(head) + size) ? 0 : -1;
}

static inline int floorReceiveAll(int fd, uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t got = recv(fd, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    bytes += got;
    size -= (size_t)got;
  }
  return 0;
}

/* Receives one reply frame into `body` (room for `room` bytes): the object
 * table, then the data. Sets the reply's status, the table's size in bytes
 * and the data's size. */
static inline int floorReceive(int fd, uint8_t* body, size_t room, int32_t* status,
                               size_t* tableBytes, size_t* dataBytes) {
  uint8_t head[FLOOR_FRAME_HEADER_BYTES];
  size_t size;
  if (floorReceiveAll(fd, head, sizeof(head)) != 0) return -1;
  if (floorLoad(head) != FLOOR_FRAME_MAGIC || floorLoad(head + 4) != FLOOR_FRAME_REPLY) return -1;
  *status = (int32_t)floorLoad(head + 8);
  *dataBytes = floorLoad(head + 28);
  *tableBytes = (size_t)floorLoad(head + 32) * 4;
  size = *tableBytes + *dataBytes;
  if (size > room) return -1;
  return floorReceiveAll(fd, body, size);
}

/* Looks `name` (ASCII, at most 255 characters) up with the registry on
 * `fd`: 1 with the reference's host and object ids when it is registered, 0
 * when it is not, -1 on failure. */
static inline int floorLookup(int fd, const char* name, uint64_t* host, uint32_t* object) {
  uint8_t request[4 + 2 * 256];
  uint8_t reply[64];
  size_t length = strlen(name);
  size_t tableBytes;
  size_t dataBytes;
  int32_t status;
  if (length > 255) return -1;
  if (floorSend(fd, FLOOR_REGISTRY_OBJECT, FLOOR_REGISTRY_LOOKUP, request,
                floorPutString(request, name, length)) != 0 ||
      floorReceive(fd, reply, sizeof(reply), &status, &tableBytes, &dataBytes) != 0 ||
      status != 0 || dataBytes != FLOOR_REFERENCE_BYTES || tableBytes > 4) {
    return -1;
  }
  if (tableBytes != 4 || floorLoad(reply + 4) != FLOOR_REFERENCE_OBJECT) return 0;
  *object = floorLoad(reply + 8);
  *host = (uint64_t)floorLoad(reply + 12) | (uint64_t)floorLoad(reply + 16) << 32;
  return 1;
}

/* A connection to the process that hosts objects under `host`. */
static inline int floorConnectHost(uint64_t host) {
  char name[40];
  int length = snprintf(name, sizeof(name), "pelquin-host-%016llx", (unsigned long long)host);
  return floorConnect(name, (size_t)length, 1);
}

/* The registry's endpoint, as the platform finds it. */
static inline const char* floorRegistryEndpoint(void) {
  const char* endpoint = getenv("PELQUIN_REGISTRY");
  return endpoint != NULL && endpoint[0] != '\0' ? endpoint : "/run/pelquin/registry.sock";
}

#endif
