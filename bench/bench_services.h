// What the benchmarks host: a small echo service, a forked child that
// registers many of them with the sandbox's service manager, and the raw
// socket echo that the platform's round trip is measured against.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"

namespace bench {

inline constexpr const char* ECHO_INTERFACE = "pelquin.bench.IEcho";

// Answers every transaction with the int32 that it carries: a 4-byte
// request and a 4-byte reply, the smallest a transaction gets.
class Echo : public platform::LocalService {
 public:
  Echo() : LocalService(platform::String16(ECHO_INTERFACE)) {}

 protected:
  int32_t onTransaction(uint32_t, const platform::Parcel& data, platform::Parcel* reply,
                        uint32_t) override {
    return reply->writeInt32(data.readInt32());
  }
};

// Registers one Echo under `count` names bench-<prefix>-NNNNN, in this
// process; false when the service manager refuses or is not there.
inline bool registerEchoes(const std::string& prefix, int count) {
  platform::sp<platform::ServiceManager> manager = platform::defaultServiceManager();
  if (!manager) return false;
  auto echo = platform::sp<Echo>::make();
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "bench-%s-%05d", prefix.c_str(), i);
    if (manager->registerService(platform::String16(name), echo) != platform::STATUS_OK) {
      return false;
    }
  }
  return true;
}

// A child process that registers `count` echo services named
// bench-<prefix>-NNNNN and serves them; the constructor returns once they
// are registered. Killed and reaped when the object goes. Exits the whole
// program when the services cannot be registered (no sandbox around it).
class ChildHost {
 public:
  ChildHost(const std::string& prefix, int count) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (!registerEchoes(prefix, count)) ::_exit(2);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      platform::serveForever();
    }
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) {
      std::fprintf(stderr, "bench: the host did not start; run under pelquin-sandbox\n");
      std::exit(1);
    }
    ::close(ready[0]);
  }
  ~ChildHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildHost(const ChildHost&) = delete;
  ChildHost& operator=(const ChildHost&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A forked child that echoes every message back over a socketpair until the
// other end closes: the floor under a transaction's round trip, with the same
// 40 bytes each way (a frame's header and an int32) and the same switch to
// another process and back. The
// child is reaped when the object goes.
class RawEcho {
 public:
  RawEcho() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    child_ = ::fork();
    if (child_ < 0) std::abort();
    if (child_ == 0) {
      ::close(pair[0]);
      char buffer[40];
      for (;;) {
        ssize_t got = ::recv(pair[1], buffer, sizeof(buffer), 0);
        if (got <= 0 || ::send(pair[1], buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
          ::_exit(0);
        }
      }
    }
    ::close(pair[1]);
    fd_ = pair[0];
  }
  ~RawEcho() {
    ::close(fd_);
    ::waitpid(child_, nullptr, 0);
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;

  // One 40-byte message there and back; false when either way failed.
  bool roundTrip() {
    return ::send(fd_, message_, sizeof(message_), MSG_NOSIGNAL) == sizeof(message_) &&
           ::recv(fd_, message_, sizeof(message_), MSG_WAITALL) == sizeof(message_);
  }

 private:
  char message_[40] = {};
  pid_t child_ = -1;
  int fd_ = -1;
};

}  // namespace bench
