// The service manager's daemon: the registry served on a Unix socket path.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

struct RegistryDaemonOptions {
  // The socket path to listen on. Missing folders are created (0755); a
  // folder on the way that others can write is refused (Endpoint::create).
  std::string endpoint;
  // The socket file's permissions (bits 0777), which decide who may reach
  // the registry; it is created with them.
  mode_t mode = 0666;
  // The registration policy's file, which it and every folder and link on
  // the way to it must keep out of other users' hands; SIGHUP reads it
  // again. Empty for none: then only root and the daemon's own uid may
  // register, unless `anyoneMayRegister`.
  std::string policyPath;
  // Without a policy file, lets whoever reaches the socket register any free
  // name. Only for a socket in a folder that nobody else can reach (the
  // sandbox's); never an option of pelquin-registryd's command line.
  bool anyoneMayRegister = false;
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
// 1 when it cannot start (a bad policy file, an unsafe folder, another
// instance on the endpoint) or its event loop fails. A socket file that
// nobody listens on is replaced. Logs one line to standard error per event
// worth knowing (docs/registryd.md lists them).
//
// It is meant to be the rest of a process's life (pelquin-registryd's main, or
// a child forked for it): it raises RLIMIT_NOFILE's soft limit to the hard
// limit and blocks SIGTERM, SIGINT, SIGHUP and SIGPIPE, and leaves them
// blocked. It keeps no global state, so a freshly forked child may call it.
[[nodiscard]] int runRegistryDaemon(const RegistryDaemonOptions& options);

}  // namespace platform
