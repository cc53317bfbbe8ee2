// pelquin against a service manager that cannot answer: one that accepts and
// never answers, and one that accepts and closes at once, as a full one
// does. Neither may read as "nothing is registered".
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "ipc/io.h"
#include "platform/status.h"
#include "tests/support/child_process.h"
#include "tests/support/pelquin_run.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::UniqueFd;

// A listener on a socket path of a fresh folder that accepts every
// connection and then holds it without a word (`silent`) or closes it.
class FakeRegistry {
 public:
  explicit FakeRegistry(bool silent) : silent_(silent) {
    EXPECT_TRUE(folder_.valid());
    endpoint_ = folder_ / "registry.sock";
    EXPECT_EQ(platform::listenUnix(endpoint_.data(), endpoint_.size(), false, &listener_),
              platform::STATUS_OK);
    acceptor_ = std::thread([this] {
      for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;  // shut down
        if (silent_) held_.push_back(std::move(connection));
      }
    });
  }

  ~FakeRegistry() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
  }

  const std::string& endpoint() const { return endpoint_; }

 private:
  const bool silent_;
  testkit::TempFolder folder_{"registry-failure"};
  std::string endpoint_;
  UniqueFd listener_;
  std::vector<UniqueFd> held_;  // only the acceptor thread touches it
  std::thread acceptor_;
};

ProcessResult pelquin(const std::string& endpoint, const std::vector<std::string>& args) {
  testkit::Launch launch;
  launch.argv = {PELQUIN_PATH};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.environment =
      testkit::withVariable(testkit::currentEnvironment(), "PELQUIN_REGISTRY", endpoint);
  return testkit::runProcess(launch);
}

TEST(RegistryFailure, CheckAndListSayThatTheServiceManagerCouldNotBeAsked) {
  const struct {
    bool silent;
    const char* line;
  } cases[] = {
      {true, "pelquin: Cannot reach the service manager: TIMED_OUT (-15)\n"},
      {false, "pelquin: Cannot reach the service manager: PEER_GONE (-3)\n"},
  };
  for (const auto& c : cases) {
    FakeRegistry registry(c.silent);
    const ProcessResult check = pelquin(registry.endpoint(), {"check", "alpha"});
    EXPECT_EQ(check.err, c.line);
    EXPECT_EQ(check.out, "Service alpha: not found\n");
    EXPECT_EQ(check.exitStatus, 0);

    const ProcessResult list = pelquin(registry.endpoint(), {"list"});
    EXPECT_EQ(list.err, c.line);
    EXPECT_EQ(list.out, "Found 0 services:\n");
    EXPECT_EQ(list.exitStatus, 0);

    // call already reports it in its own words.
    const ProcessResult call = pelquin(registry.endpoint(), {"call", "alpha", "1"});
    EXPECT_EQ(call.err, "pelquin: Service alpha does not exist\n");
    EXPECT_EQ(call.out, "");
    EXPECT_EQ(call.exitStatus, 10);
  }
}

// A name longer than any registered name can be is not registered: the
// answer is known without asking, and the connection stays usable.
TEST(RegistryFailure, ANameTooLongToBeRegisteredIsNotFound) {
  const std::string name(3000, 'n');
  const ProcessResult check = runPelquin({"--empty"}, {"check", name});
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out, "Service " + name + ": not found\n");
  EXPECT_EQ(check.exitStatus, 0);
}

}  // namespace
