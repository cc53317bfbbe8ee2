// The daemon's endpoint on disk: the socket's mode from its creation, the
// folders it refuses, one daemon per endpoint, and its log in the journal's
// form.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/status.h"
#include "platform/string16.h"
#include "tests/support/registry_client.h"
#include "tests/support/registry_daemon.h"

namespace platform {
namespace {

using testkit::currentEnvironment;
using testkit::DaemonLaunch;
using testkit::refusedStart;
using testkit::RegistryClient;
using testkit::startDaemon;

class EndpointTest : public testkit::RegistryDaemonTest {
 protected:
  EndpointTest() : RegistryDaemonTest("registryd-endpoint") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RegistryDaemonTest::SetUp());
    endpoint_ = folder_ + "/registry.sock";
  }

  DaemonLaunch launch(const std::string& endpoint, std::vector<std::string> arguments = {},
                      std::vector<std::string> environment = currentEnvironment()) {
    DaemonLaunch launch;
    launch.endpoint = endpoint;
    launch.log = log_;
    launch.arguments = std::move(arguments);
    launch.environment = std::move(environment);
    return launch;
  }

  bool start(pid_t* pid, const std::string& endpoint, std::vector<std::string> arguments = {},
             std::vector<std::string> environment = currentEnvironment()) {
    return startDaemon(launch(endpoint, std::move(arguments), std::move(environment)), pid);
  }

  std::string endpoint_;
};

TEST_F(EndpointTest, TheSocketIsBornWithItsModeAndALinkSwappedInIsLeftAlone) {
  // Whatever umask the daemon inherits, the socket gets exactly --mode, at
  // its creation: nothing changes its attributes by path afterwards (which
  // would follow a link swapped in meanwhile).
  platform::UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(::inotify_add_watch(changes.get(), folder_.c_str(), IN_ATTRIB), 0);
  const mode_t mask = ::umask(0);
  const bool started = start(&pid_, endpoint_, {"--mode", "0640"});
  ::umask(mask);
  ASSERT_TRUE(started) << readLog();
  struct stat info;
  ASSERT_EQ(::lstat(endpoint_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  alignas(inotify_event) char events[4096] = {};
  const ssize_t changed = ::read(changes.get(), events, sizeof(events));
  EXPECT_TRUE(changed < 0 && errno == EAGAIN)
      << "attributes changed: " << reinterpret_cast<inotify_event*>(events)->name;

  // Someone swaps a link to a private file in over the socket: neither a
  // reload nor the daemon's end changes the file or removes the link.
  const std::string secret = folder_ + "/secret";
  std::ofstream(secret) << "private";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string link = folder_ + "/link";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(::rename(link.c_str(), endpoint_.c_str()), 0);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  EXPECT_EQ(waitFor(pid_, SIGTERM), 0);
  ASSERT_EQ(::stat(secret.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(endpoint_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(EndpointTest, AFolderThatOthersCanWriteIsRefused) {
  const std::string open = folder_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(refusedStart(launch(open + "/registry.sock")), 1);
  EXPECT_NE(readLog().find("refusing the endpoint " + open + "/registry.sock: its folder " + open +
                           " (mode 0777, owner uid " + std::to_string(::geteuid()) +
                           ") can be written by users other than root"),
            std::string::npos)
      << readLog();
  // A folder on the way counts unless it is sticky, as /tmp is.
  EXPECT_EQ(refusedStart(launch(open + "/inner/registry.sock")), 1);
  EXPECT_NE(readLog().find("the non-sticky folder " + open + " (mode 0777"), std::string::npos);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  ASSERT_TRUE(start(&pid_, open + "/inner/registry.sock")) << readLog();
}

TEST_F(EndpointTest, OfTwoDaemonsStartedTogetherExactlyOneServes) {
  pid_t first = -1, second = -1;
  const DaemonLaunch both = launch(endpoint_);
  // Both are forked before either is waited for. The other thread stays
  // until the end: its daemon dies with it.
  std::promise<bool> secondStarted;
  std::promise<void> finished;
  std::thread other([&] {
    secondStarted.set_value(startDaemon(both, &second));
    finished.get_future().wait();
  });
  const bool firstReady = startDaemon(both, &first);
  const bool secondReady = secondStarted.get_future().get();
  // The loser exits at once; the winner serves until told to stop.
  const pid_t loser = firstReady ? second : first;
  const pid_t winner = firstReady ? first : second;
  EXPECT_EQ(waitFor(loser), 1);
  EXPECT_NE(readLog().find("another service manager is already running on " + endpoint_),
            std::string::npos)
      << readLog();
  RegistryClient client(endpoint_);
  EXPECT_EQ(client.registerName(String16("one"), 1), STATUS_OK);

  // Even with its socket file gone, the lock keeps a second one out.
  ASSERT_EQ(::unlink(endpoint_.c_str()), 0);
  EXPECT_EQ(refusedStart(launch(endpoint_)), 1);
  EXPECT_EQ(client.lookup(String16("one")), 1);
  EXPECT_EQ(waitFor(winner, SIGTERM), 0);
  finished.set_value();
  other.join();
  EXPECT_NE(firstReady, secondReady);
}

TEST_F(EndpointTest, LogLinesTakeTheJournalsFormWhenStandardErrorIsTheJournal) {
  std::ofstream(log_) << "";
  struct stat info;
  ASSERT_EQ(::stat(log_.c_str(), &info), 0);
  std::vector<std::string> environment = currentEnvironment();
  environment.push_back("JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                        std::to_string(info.st_ino));
  ASSERT_TRUE(start(&pid_, endpoint_, {}, environment)) << readLog();
  RegistryClient client(endpoint_);
  EXPECT_EQ(client.registerName(String16("x\x01"), 1), STATUS_BAD_NAME);
  EXPECT_EQ(waitFor(pid_, SIGTERM), 0);
  const std::string log = readLog();
  EXPECT_EQ(log.rfind("<6>listening on " + endpoint_ +
                          " (mode 0666); registration policy built in: only root may register\n",
                      0),
            0u)
      << log;
  EXPECT_NE(log.find("\n<4>refused to register \"x\\x01\": BAD_NAME for pid " +
                     std::to_string(::getpid())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("pelquin-registryd:"), std::string::npos) << log;

  // Elsewhere the lines name the program, as before.
  std::ofstream(log_, std::ios::trunc) << "";
  ASSERT_TRUE(start(&pid_, endpoint_)) << readLog();
  EXPECT_EQ(readLog().rfind("pelquin-registryd: listening on " + endpoint_, 0), 0u) << readLog();
}

}  // namespace
}  // namespace platform
