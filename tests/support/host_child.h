// What the host tests share: a forked child that hosts a probe service and
// the demo settings service under the limits a case sets (forked, not
// exec'd, so that it can host the probe defined here), and host-test-peer,
// their client in a process of its own, run as other users by the tests'
// shared runner.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "base/wire_coding.h"
#include "base/wire_format.h"
#include "ipc/io.h"
#include "ipc/object_refs.h"
#include "platform/hosting.h"
#include "platform/ibinder.h"
#include "platform/status.h"
#include "tests/support/child_process.h"

namespace hosttest {

using namespace platform;

// The probe's codes.
inline constexpr uint32_t CALLER = 1;  // replies pid, uid, gid, group count, groups
inline constexpr uint32_t BLOCK = 2;   // tells the test it is in, waits for release
inline constexpr uint32_t ECHO = 3;    // replies with the int32 it got
inline constexpr uint32_t STOP = 4;    // stops hosting
// (reference r, int32 v) -> r.ECHO(v)'s status and reply
inline constexpr uint32_t RELAY = 5;
// (reference other, int32 v) -> other.RELAY(this, v)'s status and reply, then
// the pid of this call's caller as the handler sees it afterwards
inline constexpr uint32_t CALL_BACK = 6;
inline constexpr uint32_t BIG_REPLY = 7;  // (int32 n) -> n bytes of data
// -> how many of the caller's uid's connections the host counts as idle
inline constexpr uint32_t IDLE = 8;

std::string readAll(int fd);

// A child that hosts a Probe (object 1) and a SettingsService (object 2)
// under `limits`; its standard error is kept for stop(), and a byte comes
// on `returned` when serve() returns in it.
class HostChild {
 public:
  // With `registry`, the probe is also registered there as "probe".
  explicit HostChild(const platform::HostLimits& limits, const std::string& registry = "");

  ~HostChild() { stop(); }

  // Ends the child and gives what it logged.
  std::string stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      logged_ += readAll(log_.get());
    }
    return logged_;
  }

  // Reads the child's log until it holds `text` (or a bound far beyond any
  // expected delay passes); whether it does.
  bool awaitLogged(const std::string& text) {
    while (logged_.find(text) == std::string::npos) {
      pollfd ready{log_.get(), POLLIN, 0};
      char buffer[4096];
      ssize_t got;
      if (::poll(&ready, 1, 30000) != 1 ||
          (got = ::read(log_.get(), buffer, sizeof(buffer))) <= 0) {
        return false;
      }
      logged_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  const WireReference& probe() const { return probe_; }
  const WireReference& settings() const { return settings_; }
  sp<IBinder> object(const WireReference& reference) const {
    sp<IBinder> object;
    EXPECT_EQ(objectFor(reference, &object), STATUS_OK);
    return object;
  }
  void awaitEntered() {
    ASSERT_TRUE(testkit::awaitByte(entered_.get(), "a call to enter the probe's BLOCK"));
  }
  void releaseOne() {
    char byte = 1;
    ASSERT_EQ(::write(release_.get(), &byte, 1), 1);
  }
  // Whether serve() returned in the child (waits for it, or for its end).
  bool returnedFromServe() {
    return testkit::awaitByte(returned_.get(), "serve() to return in the host child");
  }
  pid_t pid() const { return pid_; }

  // A raw connection to the host.
  UniqueFd connect() const {
    const std::string name = hostEndpointName(probe_.hostId);
    UniqueFd fd;
    EXPECT_EQ(connectUnix(name.data(), name.size(), true, &fd), STATUS_OK);
    return fd;
  }

  // host-test-peer's arguments for a call of `reference`.
  static std::vector<std::string> callArgs(const WireReference& reference, uint32_t code) {
    return {"call", std::to_string(reference.hostId), std::to_string(reference.ownerUid),
            std::to_string(reference.objectId), std::to_string(code)};
  }

 private:
  pid_t pid_ = -1;
  UniqueFd entered_, release_, log_, returned_;
  WireReference probe_, settings_;
  std::string logged_;
};

// host-test-peer, as `user` when given.
testkit::Child spawnPeer(std::optional<testkit::Identity> user,
                         const std::vector<std::string>& args);

// One call made by host-test-peer: its line of output.
std::string callAs(std::optional<testkit::Identity> user, const std::vector<std::string>& args);

// A second unprivileged user (daemon), besides nobody.
inline const testkit::Identity SECOND_USER{1, 1, {}};

// Waits (at most a bound far beyond any expected delay) for the host to
// close `fd`: true when it did.
bool closedByHost(int fd);

}  // namespace hosttest
