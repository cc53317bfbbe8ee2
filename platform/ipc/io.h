// Blocking socket and descriptor I/O with the platform's error conventions:
// EINTR is retried here and only here, and errno becomes a status here and
// only here.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"

namespace platform {

// The status for an errno value: STATUS_PEER_GONE for the ways a peer goes
// away (EPIPE, ECONNRESET, ECONNREFUSED, ENOENT, ENOTCONN, ...), otherwise
// STATUS_UNKNOWN_ERROR.
int32_t statusFromErrno(int error);

// Sends all `size` bytes on a socket, without SIGPIPE.
int32_t sendAll(int fd, const void* bytes, size_t size);
// Sends the parts in order as one stream, without SIGPIPE. Updates `parts`
// as it goes.
int32_t sendAllVectored(int fd, iovec* parts, size_t count);
// Receives exactly `size` bytes. An orderly close before the first byte gives
// STATUS_PEER_GONE with *closedCleanly set (when given); a close in the middle
// gives STATUS_PEER_GONE with it cleared.
int32_t receiveAll(int fd, void* bytes, size_t size, bool* closedCleanly = nullptr);
// Writes all bytes to any descriptor (pipes, files).
int32_t writeAll(int fd, const void* bytes, size_t size);

// A connected stream socket to a path, or to an abstract name when
// `abstract` is set. One attempt; fails at once when nobody listens.
int32_t connectUnix(const char* name, size_t nameLength, bool abstract, UniqueFd* out);
// A listening stream socket bound to a path or an abstract name. For a path,
// the caller deals with an existing file first.
int32_t listenUnix(const char* name, size_t nameLength, bool abstract, UniqueFd* out);

}  // namespace platform
