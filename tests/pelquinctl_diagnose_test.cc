// pelquinctl diagnose for the causes that the documented examples cannot
// show: a socket nothing listens on, a listener without room, a socket the
// user may not open. The others are run from docs/pelquinctl.md.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::UniqueFd;
using testkit::Launch;
using testkit::ProcessResult;
using testkit::TempFolder;

// A socket bound at `path`; listening with `backlog` unless it is negative.
UniqueFd boundSocket(const std::string& path, int backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog >= 0 && ::listen(fd.get(), backlog) != 0)) {
    return UniqueFd();
  }
  return fd;
}

ProcessResult diagnose(const std::string& endpoint, const std::string& folder,
                       std::optional<testkit::Identity> user = std::nullopt) {
  Launch launch;
  launch.argv = {folder + "/pelquinctl", "diagnose"};
  launch.environment =
      testkit::withVariable(testkit::currentEnvironment(), "PELQUIN_REGISTRY", endpoint);
  launch.user = user;
  launch.workingDirectory = "/";
  return testkit::runProcess(launch);
}

class Diagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.valid());
    // A copy that another user may run, whatever the build tree's modes.
    ASSERT_FALSE(folder_.copyIn(PELQUINCTL_PATH, "pelquinctl").empty());
  }
  TempFolder folder_{"pelquinctl-diagnose", TempFolder::Reach::ALL};
};

TEST_F(Diagnose, TellsAStaleSocketFromAFullOne) {
  const std::string stale = folder_ / "stale.sock";
  const UniqueFd bound = boundSocket(stale, -1);  // bound, never listening
  ASSERT_TRUE(bound.valid());
  ProcessResult run = diagnose(stale, folder_.path());
  EXPECT_EQ(run.out, "nothing listens on the socket " + stale + ": its service manager has gone\n");
  EXPECT_EQ(run.exitStatus, 36);

  // A listener whose backlog is full: a non-blocking connect fails at once.
  const std::string full = folder_ / "full.sock";
  const UniqueFd listener = boundSocket(full, 0);
  ASSERT_TRUE(listener.valid());
  std::vector<UniqueFd> waiting;
  for (;;) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, full.c_str());
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    waiting.push_back(std::move(client));
    ASSERT_LT(waiting.size(), 1000u);
  }
  run = diagnose(full, folder_.path());
  EXPECT_EQ(run.out, "the service manager at " + full + " has no room for another connection\n");
  EXPECT_EQ(run.exitStatus, 37);
}

TEST_F(Diagnose, TellsASocketThatTheUserMayNotOpen) {
  TESTKIT_SKIP_UNLESS_ROOT();
  const std::string path = folder_ / "registry.sock";
  const UniqueFd listener = boundSocket(path, 8);
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ProcessResult run = diagnose(path, folder_.path(), testkit::nobody());
  EXPECT_EQ(run.out, path + ": this user may not connect to the socket (mode 0600, owner uid 0)\n");
  EXPECT_EQ(run.exitStatus, 31);

  // A folder on the way that the user may not search.
  const std::string closed = folder_.makeFolder("closed", 0700);
  ASSERT_FALSE(closed.empty());
  run = diagnose(closed + "/registry.sock", folder_.path(), testkit::nobody());
  EXPECT_EQ(run.out,
            closed + "/registry.sock: a folder on the path may not be searched by this user\n");
  EXPECT_EQ(run.exitStatus, 31);
}

}  // namespace
