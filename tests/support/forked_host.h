// The hosts that register services and then run a program in their own
// place (dying-service-host, surrogate-name-host, hostile-host) keep the
// services in a forked child: the program keeps the host's process id, and a
// service may die while the program goes on. The child says over a pipe
// when its services are registered, so that the program starts only then.
#pragma once

#include <functional>

#include "base/unique_fd.h"

namespace testkit {

// Forks a child that is killed when this process ends and runs `host` in it
// with the write end of a readiness pipe. `host` registers its services,
// then calls signalHostReady() and serves; it never returns (the child exits
// with status 1 if it does). Returns in this process once the child is
// ready: true, or false when the pipe or the fork failed or the child ended
// or closed the pipe without saying it is ready.
bool startForkedHost(const std::function<void(platform::UniqueFd ready)>& host);

// In the child: says on `ready` that the services are registered, and
// closes it; false when the byte could not be written.
bool signalHostReady(platform::UniqueFd ready);

}  // namespace testkit
