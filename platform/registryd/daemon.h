// The service manager's daemon: the registry served on a Unix socket path.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "ipc/frame.h"
#include "platform/parcel.h"
#include "registryd/registry.h"

namespace platform {

struct RegistryDaemonOptions {
  // The socket path to listen on. Its parent folder is created (0755) when
  // missing.
  std::string endpoint;
  // The socket file's permissions, which decide who may reach the registry.
  mode_t mode = 0666;
  // When >= 0, a descriptor (a pipe's write end) that receives one byte once
  // connections are accepted. The daemon owns it from the call on and closes
  // it on every path, so a reader that sees end of file without the byte
  // knows that start-up failed.
  int readyFd = -1;
  // When >= 0, a listening AF_UNIX stream socket to serve instead of one at
  // `endpoint` (socket activation hands one over). The daemon owns it from
  // the call on, and leaves its socket file alone when it stops: the file
  // belongs to whoever made the socket.
  int listenerFd = -1;
};

// Serves the registry on options.endpoint in the calling thread until SIGTERM
// or SIGINT, and returns the exit status for the process: 0 after a signal,
// 1 when it cannot start or its event loop fails. Start-up refuses an
// endpoint on which another instance answers and replaces a socket file that
// nobody listens on. Logs one line to standard error per event worth knowing
// (docs/registryd.md lists them).
//
// It is meant to be the rest of a process's life (pelquin-registryd's main, or
// a child forked for it): it raises RLIMIT_NOFILE's soft limit to the hard
// limit and blocks SIGTERM, SIGINT and SIGPIPE, and leaves them blocked. It
// keeps no global state, so a freshly forked child may call it.
int runRegistryDaemon(const RegistryDaemonOptions& options);

// How the daemon answers one request that arrived whole on `connection`,
// without any I/O but its log lines (which name `peer`): `frame` is the
// request's decoded header and `data` its parcel. Sets *status and *reply,
// empty unless the status is STATUS_OK, for the reply frame. Returns why the
// connection must be dropped when the request does not parse (then no reply
// goes out), otherwise an empty string. The event loop calls it for every
// request; tests and fuzzers call it to drive the registry directly.
std::string answerRegistryRequest(Registry& registry, ConnectionId connection, const ucred& peer,
                                  const FrameHeader& frame, const Parcel& data, int32_t* status,
                                  Parcel* reply);

}  // namespace platform
