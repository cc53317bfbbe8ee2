#include "ipc/registration_keeper.h"

#include <poll.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/process_setup.h"
#include "base/wire_format.h"
#include "ipc/io.h"
#include "ipc/log.h"
#include "ipc/service_manager_state.h"
#include "platform/limits.h"
#include "platform/status.h"
#include "platform/string8.h"

namespace platform {
namespace {

using State = ServiceManager::State;

void pause(int milliseconds) { (void)::poll(nullptr, 0, milliseconds); }

// Appended rather than written as "\"" + std::string(...), which g++ 12 at
// -O3 falsely reports as -Wrestrict.
std::string describe(const String16& name) {
  std::string quoted = "\"";
  quoted += String8::fromUtf16(name).view();
  quoted += '"';
  return quoted;
}

// Registers every pending name on the current connection; returns the
// outcomes, for the listener. Takes the state's lock per request, so that
// the service's own requests go on meanwhile.
std::vector<std::pair<String16, int32_t>> registerPending(State& state) {
  std::vector<std::pair<String16, int32_t>> outcomes;
  std::vector<std::pair<String16, sp<IBinder>>> wanted;
  {
    std::lock_guard lock(state.mutex);
    for (const String16& name : state.pending) {
      auto held = state.names.find(name);
      if (held != state.names.end()) wanted.emplace_back(name, held->second);
    }
  }
  for (const auto& [name, service] : wanted) {
    Parcel data;
    Parcel reply;
    data.writeString16(name);
    int32_t status = data.writeStrongBinder(service);
    std::lock_guard lock(state.mutex);
    // Given up meanwhile: not ours to register any more.
    if (state.names.count(name) == 0) continue;
    if (status == STATUS_OK) {
      status = state.connection.valid()
                   ? callRegistry(&state.connection, REGISTRY_REGISTER, data, &reply, true)
                   : STATUS_PEER_GONE;
    }
    if (status == STATUS_OK) state.pending.erase(name);
    outcomes.emplace_back(name, status);
  }
  return outcomes;
}

void keep(const std::shared_ptr<State>& state) {
  // Log lines go to standard error, which may be a closed pipe.
  blockPipeSignalOnThisThread();

  // What the last attempt at each name gave, so that a retry that fails the
  // same way is not logged again.
  std::map<String16, int32_t> lastFailure;
  for (;;) {
    int fd;
    bool retrying;
    {
      std::lock_guard lock(state->mutex);
      // Only this thread closes or replaces the connection, so the number
      // stays this connection's while it is waited on below.
      fd = state->connection.get();
      retrying = !state->pending.empty();
    }
    if (peerEnded(fd, retrying ? REREGISTER_RETRY_MS : -1)) {
      {
        std::lock_guard lock(state->mutex);
        state->connection.reset();
      }
      logHostMessage("lost the service manager at " + state->endpoint + "; registering again");
      UniqueFd fresh;
      uid_t uid;
      gid_t gid;
      for (;;) {
        uid = ::geteuid();
        gid = ::getegid();
        if (connectRegistry(state->endpoint, &fresh) == STATUS_OK) break;
        pause(REREGISTER_RETRY_MS);
      }
      std::lock_guard lock(state->mutex);
      state->connection = std::move(fresh);
      state->connectionUid = uid;
      state->connectionGid = gid;
      state->pending.clear();
      for (const auto& entry : state->names) state->pending.insert(entry.first);
    }
    for (const auto& [name, status] : registerPending(*state)) {
      if (status == STATUS_OK) {
        lastFailure.erase(name);
        logHostMessage("registered " + describe(name) + " again", LogPriority::INFO);
      } else if (lastFailure[name] != status) {
        lastFailure[name] = status;
        logHostMessage("cannot register " + describe(name) + " again: " + statusName(status) +
                       "; trying again every " + std::to_string(REREGISTER_RETRY_MS) + " ms");
      }
      ServiceManager::RegistrationListener listener;
      {
        std::lock_guard lock(state->mutex);
        listener = state->listener;
      }
      if (listener) listener(name, status);
    }
  }
}

}  // namespace

void RegistrationKeeper::start(std::shared_ptr<ServiceManager::State> state) {
  // Without the thread the names are kept only until the daemon's first
  // restart, which is what they had before; nothing else is lost.
  try {
    std::thread([state = std::move(state)] { keep(state); }).detach();
  } catch (const std::system_error&) {
    logHostMessage("cannot start the registration thread; names will not survive a restart");
  }
}

}  // namespace platform
