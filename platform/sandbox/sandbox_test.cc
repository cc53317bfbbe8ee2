// pelquin-sandbox run for real: its exit statuses, what reaches COMMAND's
// streams, the services it hosts and what it leaves behind. The demo
// services' logic is also called in process, where its limits are cheap to
// reach.

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/limits.h"
#include "platform/local_service.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "sandbox/demo_services.h"
#include "tests/support/child_process.h"
#include "tests/support/proc_info.h"

namespace platform {
namespace {

using Args = std::vector<std::string>;

// Prints the endpoint, then keeps running until its input closes.
const Args PRINT_ENDPOINT_AND_WAIT{"sh", "-c", "echo \"$PELQUIN_REGISTRY\"; exec cat"};

using Outcome = testkit::ProcessResult;

// One run of the sandbox, with pipes on all three of its streams.
class SandboxRun {
 public:
  // The sandbox is started with the given arguments and a pipe on its input, so a test can feed
  // COMMAND and later close the input to end it.
  explicit SandboxRun(const Args& args) {
    testkit::Launch launch;
    launch.argv = {SANDBOX_PATH};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.pipeInput = true;
    // A constructor cannot ASSERT, so a launch failure is reported with the child's own error text
    // and the test goes on.
    child_ = testkit::spawn(launch);
    EXPECT_TRUE(child_.started()) << child_.error();
  }

  pid_t pid() const { return child_.pid(); }

  void write(const std::string& text) { EXPECT_TRUE(child_.writeInput(text)); }

  // The next line of standard output, without its newline: COMMAND's sign
  // that it runs.
  std::string readLine() { return child_.readLine(); }

  // Collects both outputs to their end and reaps. Closing COMMAND's input
  // first is what ends a COMMAND that waits for it; a test that ends COMMAND
  // by a signal keeps it open, so that an end of input cannot win the race.
  Outcome finish(bool closeInput = true) {
    // When input is closed here, a COMMAND that reads to the end, such as cat, can then end on its
    // own.
    if (closeInput) child_.closeInput();
    return child_.finish();
  }

 private:
  testkit::Child child_;
};

// Writes all of the input, then closes it and collects both outputs and the exit status.
Outcome runSandbox(const Args& args, const std::string& input = "") {
  SandboxRun run(args);
  run.write(input);
  return run.finish();
}

// For example, with({"--empty"}, {"true"}) gives {"--empty", "--", "true"}, the form that the
// sandbox's command line requires.
Args with(Args options, const Args& command) {
  options.push_back("--");
  options.insert(options.end(), command.begin(), command.end());
  return options;
}

using testkit::childrenOf;

// Signal 0 only checks; EPERM means the process is there but belongs to someone else, so only
// ESRCH counts as gone.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

int32_t call(const sp<IBinder>& service, uint32_t code, const Parcel& data, Parcel* reply,
             uint32_t flags = 0) {
  return service->sendTransaction(code, data, reply, flags);
}

// The status comes back through *status while the reply is read either way, so a failed query
// gives whatever readString16 yields on an empty reply.
String16 interfaceOf(const sp<IBinder>& service, int32_t* status) {
  Parcel reply;
  *status = call(service, INTERFACE_NAME_QUERY_CODE, Parcel(), &reply);
  return reply.readString16();
}

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

TEST(SandboxExit, PassesCommandsStatusOn) {
  // A plain exit status comes back unchanged, both with and without a service manager.
  EXPECT_EQ(runSandbox(with({"--empty"}, {"sh", "-c", "exit 7"})).exitStatus, 7);
  EXPECT_EQ(runSandbox(with({}, {"sh", "-c", "exit 0"})).exitStatus, 0);
  // $$ is the shell run by sh -c, so COMMAND itself dies by SIGUSR1 and the sandbox reports 128
  // plus its number, without a message.
  const Outcome killed = runSandbox(with({"--empty"}, {"sh", "-c", "kill -USR1 $$"}));
  EXPECT_EQ(killed.exitStatus, 128 + SIGUSR1);
  EXPECT_EQ(killed.err, "");
}

// The codes follow env: 127 when COMMAND is not found, 126 when it cannot be run, 125 for the
// sandbox's own failures.
TEST(SandboxExit, OwnFailuresAreOneLineLikeEnv) {
  const Outcome missing = runSandbox(with({}, {"no-such-command-for-the-sandbox"}));
  EXPECT_EQ(missing.exitStatus, 127);
  EXPECT_EQ(missing.err, "pelquin-sandbox: no-such-command-for-the-sandbox: command not found\n");
  EXPECT_EQ(missing.out, "");

  const Outcome folder = runSandbox(with({"--no-service-manager"}, {"/"}));
  EXPECT_EQ(folder.exitStatus, 126);
  EXPECT_EQ(folder.err, "pelquin-sandbox: cannot run /: Permission denied\n");

  // "=I" has an empty name, and the sandbox fails on it even though "fine" comes first.
  const Outcome refused = runSandbox(with({"--service", "fine", "--service", "=I"}, {"true"}));
  EXPECT_EQ(refused.exitStatus, 125);
  EXPECT_EQ(refused.err, "pelquin-sandbox: cannot register service '': BAD_NAME\n");

  const Outcome noLog = runSandbox(with({"--log", "/no/such/folder/log"}, {"true"}));
  EXPECT_EQ(noLog.exitStatus, 125);
  EXPECT_EQ(noLog.err,
            "pelquin-sandbox: cannot open /no/such/folder/log: No such file or directory\n");
}

// A log named in a folder that others can write is not followed through a
// link planted there; one through /dev or /proc, where nobody plants links,
// is.
TEST(SandboxExit, TheLogIsNotALinkPlantedInAFolderOthersCanWrite) {
  // mkdtemp replaces the X's in place, so folder then holds the real name.
  std::string folder = "/tmp/sandbox-log-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  // Mode 01777 makes the folder writable by all with the sticky bit, as /tmp is.
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const std::string secret = folder + "/secret", link = folder + "/log";
  std::ofstream(secret) << "private";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  const Outcome planted = runSandbox(with({"--log", link, "--empty"}, {"true"}));
  EXPECT_EQ(planted.exitStatus, 125);
  EXPECT_EQ(planted.err, "pelquin-sandbox: cannot open " + link +
                             ": Too many levels of symbolic links (a link or another user's file "
                             "in a folder that others can write)\n");
  // The file that the link points to must still hold its text, neither truncated nor written to.
  std::ifstream in(secret);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "private");
  std::filesystem::remove_all(folder);

  // /dev/stderr is itself a link, and this log must be followed through it; the service manager's
  // "listening on" line proves that it was.
  const Outcome toStderr = runSandbox(with({"--log", "/dev/stderr", "--empty"}, {"true"}));
  EXPECT_EQ(toStderr.exitStatus, 0);
  EXPECT_NE(toStderr.err.find("listening on"), std::string::npos) << toStderr.err;
}

TEST(SandboxExit, UsageErrorsShowTheUsageLine) {
  const std::string usage =
      "usage: pelquin-sandbox [--empty | --no-service-manager] [--demo] [--service "
      "NAME=INTERFACE | --service NAME]... [--run CMD]... [--wait-for NAME]... [--log FILE|-] -- "
      "COMMAND [ARG...]\n";
  // Every reason is in sandbox_options_test; here, how one is printed.
  const std::vector<std::pair<Args, std::string>> cases{
      {{"--bogus", "--", "true"}, "unknown option --bogus"},
      {{"--demo", "--empty", "--", "true"}, "--demo cannot be combined with --empty"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(reason);
    const Outcome outcome = runSandbox(args);
    EXPECT_EQ(outcome.exitStatus, 125);
    EXPECT_EQ(outcome.err, "pelquin-sandbox: " + reason + "\n" + usage);
    EXPECT_EQ(outcome.out, "");
  }
  const Outcome help = runSandbox({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // rfind with position 0 only matches at the start, so this checks that the help text begins with
  // the usage line.
  EXPECT_EQ(help.out.rfind(usage, 0), 0u);
}

TEST(SandboxStreams, CommandsStreamsPassThroughUntouched) {
  // The demo host and the service manager run too, and say nothing here.
  std::string input = "first line\nno newline at the end \x01\xff";
  const Outcome outcome =
      runSandbox(with({}, {"sh", "-c", "cat; printf 'to stderr\\n' >&2"}), input);
  EXPECT_EQ(outcome.out, input);
  EXPECT_EQ(outcome.err, "to stderr\n");
  EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(SandboxServices, NoServiceManagerPointsWhereNothingListens) {
  SandboxRun run(with({"--no-service-manager"}, PRINT_ENDPOINT_AND_WAIT));
  const std::string endpoint = run.readLine();
  // The endpoint lies in a folder that the sandbox made; that folder must exist while COMMAND runs
  // and be gone afterwards.
  const std::filesystem::path folder = std::filesystem::path(endpoint).parent_path();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_NE(endpoint, DEFAULT_REGISTRY_ENDPOINT);
  // Without a service manager nothing listens at that endpoint, so connecting fails.
  EXPECT_EQ(connectServiceManager(endpoint.c_str()), nullptr);
  EXPECT_EQ(run.finish().exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(SandboxServices, EchoServicesAreRegisteredInOrderAndEchoEverything) {
  // The process id keeps the log name apart from other test runs, and the remove below clears one
  // left over from before.
  const std::string log = std::filesystem::temp_directory_path() /
                          ("pelquin-sandbox-test-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(log);
  SandboxRun run(
      with({"--log", log, "--empty", "--service", "b=I.b=x", "--service", "a", "--service", "c="},
           PRINT_ENDPOINT_AND_WAIT));
  const std::string endpoint = run.readLine();
  sp<ServiceManager> manager = connectServiceManager(endpoint.c_str());
  ASSERT_NE(manager, nullptr);
  // The services were given as b, a, c but are listed as a, b, c, while the log below keeps the
  // order given.
  const std::vector<String16> expected{String16("a"), String16("b"), String16("c")};
  Vector<String16> names = manager->listServiceNames();
  EXPECT_EQ(std::vector<String16>(names.begin(), names.end()), expected);

  int32_t status;
  sp<IBinder> b = manager->lookupService(String16("b"));
  ASSERT_NE(b, nullptr);
  // Only the first '=' splits the option, so "b=I.b=x" gives the name b and the interface "I.b=x".
  EXPECT_EQ(interfaceOf(b, &status), String16("I.b=x"));
  EXPECT_EQ(status, STATUS_OK);
  // a was given without an interface, so its query fails; c was given "c=", so it answers with the
  // empty name and STATUS_OK.
  interfaceOf(manager->lookupService(String16("a")), &status);
  EXPECT_NE(status, STATUS_OK);
  EXPECT_EQ(interfaceOf(manager->lookupService(String16("c")), &status), String16());
  EXPECT_EQ(status, STATUS_OK);

  // The data comes back as sent, after the code and the flags, with the
  // reference in it still a reference to the same service.
  Parcel data, reply;
  data.writeInt32(-5);
  data.writeString16(String16("caf\xc3\xa9"));
  data.writeStrongBinder(b);
  ASSERT_EQ(call(b, 77, data, &reply, 3), STATUS_OK);
  // The expected reply is the code 77, the flags 3, and then the data's bytes exactly as sent.
  Parcel expectedReply;
  expectedReply.writeInt32(77);
  expectedReply.writeInt32(3);
  expectedReply.appendFrom(data);
  EXPECT_EQ(bytesOf(reply), bytesOf(expectedReply));
  // One object in the reply: the binder reference that was written into the data.
  EXPECT_EQ(reply.objectCount(), 1u);
  EXPECT_EQ(reply.readInt32(), 77);
  EXPECT_EQ(reply.readInt32(), 3);
  EXPECT_EQ(reply.readInt32(), -5);
  EXPECT_EQ(reply.readString16(), String16("caf\xc3\xa9"));
  sp<IBinder> returned = reply.readStrongBinder();
  ASSERT_NE(returned, nullptr);
  // The returned reference answers with b's interface, so it still leads to service b.
  EXPECT_EQ(interfaceOf(returned, &status), String16("I.b=x"));

  manager.clear();
  EXPECT_EQ(run.finish().exitStatus, 0);
  // The service manager logged the registrations in the order given.
  std::ifstream file(log);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // npos is the largest size_t, so bAt < aAt < cAt together with cAt found means all three names
  // are in the log, in the order given.
  const size_t bAt = text.find("\"b\""), aAt = text.find("\"a\""), cAt = text.find("\"c\"");
  EXPECT_NE(cAt, std::string::npos) << text;
  EXPECT_LT(bAt, aAt);
  EXPECT_LT(aAt, cAt);
  std::filesystem::remove(log);
}

TEST(SandboxServices, DemoServicesAreListedWithTheirInterfaces) {
  SandboxRun run(with({}, PRINT_ENDPOINT_AND_WAIT));
  sp<ServiceManager> manager = connectServiceManager(run.readLine().c_str());
  ASSERT_NE(manager, nullptr);
  const std::vector<std::pair<const char*, const char*>> expected{
      {"clock", "pelquin.demo.IClock"},
      {"counter", "pelquin.demo.ICounter"},
      {"echo", "pelquin.demo.IEcho"},
      {"settings", "pelquin.demo.ISettings"}};
  // The demo services are listed by name in alphabetical order, each with its pelquin.demo
  // interface.
  Vector<String16> names = manager->listServiceNames();
  ASSERT_EQ(names.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(names[i], String16(expected[i].first));
    int32_t status;
    EXPECT_EQ(interfaceOf(manager->lookupService(names[i]), &status), String16(expected[i].second));
  }
  manager.clear();
  EXPECT_EQ(run.finish().exitStatus, 0);
}

// Runs the demo sandbox until COMMAND prints, ends it with `stop` (or, when
// that is null, by closing COMMAND's input), and checks that the helpers and
// the folder went with it.
void expectCleanTeardown(void (*stop)(SandboxRun&), int exitStatus) {
  SandboxRun run(with({}, PRINT_ENDPOINT_AND_WAIT));
  // The endpoint that COMMAND prints lies in the folder that must be gone after the teardown.
  const std::filesystem::path folder = std::filesystem::path(run.readLine()).parent_path();
  // Taken while all three run, so each pid can be checked after the sandbox has ended.
  const std::vector<pid_t> children = childrenOf(run.pid());
  EXPECT_EQ(children.size(), 3u);  // the service manager, the host, COMMAND
  if (stop != nullptr) stop(run);
  // With a stop function the input stays open, so the exit status comes from the signal and not
  // from cat seeing the end of its input.
  EXPECT_EQ(run.finish(/*closeInput=*/stop == nullptr).exitStatus, exitStatus);
  for (pid_t child : children) EXPECT_FALSE(exists(child)) << "pid " << child << " outlived it";
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Closing the input ends cat with status 0, and the sandbox must then end the service manager and
// the host as well.
TEST(SandboxTeardown, NothingOutlivesTheCommand) { expectCleanTeardown(nullptr, 0); }

TEST(SandboxTeardown, SigtermGoesToTheCommandAndEverythingElseGoes) {
  // A SIGTERM from kill() has an si_code other than SI_KERNEL, so the sandbox passes it on;
  // COMMAND dies by it and the status is 128 + SIGTERM.
  expectCleanTeardown([](SandboxRun& run) { ASSERT_EQ(::kill(run.pid(), SIGTERM), 0); },
                      128 + SIGTERM);
}

// --- the demo services' logic, called in process ---------------------------

Parcel callData(const char* interfaceName) {
  Parcel data;
  // Each demo call starts with an interface token, which the services check against their own
  // interface.
  data.writeInterfaceToken(String16(interfaceName));
  return data;
}

TEST(DemoServices, SettingsStoresListsAndBoundsItsKeys) {
  sp<IBinder> settings = sp<SettingsService>::make();
  const char* const I = "pelquin.demo.ISettings";
  Parcel reply;
  // zeta is stored before alpha, but KEYS below answers with the count and then the keys sorted:
  // 2, alpha, zeta.
  for (const char* key : {"zeta", "alpha"}) {
    Parcel put = callData(I);
    put.writeString16(String16(key));
    put.writeString16(String16((std::string("value of ") + key).c_str()));
    ASSERT_EQ(call(settings, SettingsService::PUT, put, &reply), STATUS_OK);
    // A successful PUT leaves the reply empty.
    EXPECT_EQ(reply.dataSize(), 0u);
  }
  Parcel get = callData(I);
  get.writeString16(String16("zeta"));
  ASSERT_EQ(call(settings, SettingsService::GET, get, &reply), STATUS_OK);
  EXPECT_EQ(reply.readString16(), String16("value of zeta"));
  Parcel unknown = callData(I);
  unknown.writeString16(String16("beta"));
  EXPECT_EQ(call(settings, SettingsService::GET, unknown, &reply), STATUS_BAD_VALUE);

  ASSERT_EQ(call(settings, SettingsService::KEYS, callData(I), &reply), STATUS_OK);
  EXPECT_EQ(reply.readInt32(), 2);
  EXPECT_EQ(reply.readString16(), String16("alpha"));
  EXPECT_EQ(reply.readString16(), String16("zeta"));

  // Adds the keys "2" up to MAX_KEYS - 1 with empty values, which, together with zeta and alpha,
  // makes MAX_KEYS keys in all.
  for (size_t i = 2; i < SettingsService::MAX_KEYS; ++i) {
    Parcel put = callData(I);
    put.writeString16(String16(std::to_string(i).c_str()));
    put.writeString16(String16());
    ASSERT_EQ(call(settings, SettingsService::PUT, put, &reply), STATUS_OK);
  }
  Parcel oneMore = callData(I);
  oneMore.writeString16(String16("one more"));
  oneMore.writeString16(String16());
  // A new key beyond MAX_KEYS is refused, while changing an existing key is still allowed.
  EXPECT_EQ(call(settings, SettingsService::PUT, oneMore, &reply), STATUS_LIMIT_REACHED);
  Parcel replace = callData(I);  // an existing key may still change
  replace.writeString16(String16("zeta"));
  replace.writeString16(String16("new"));
  EXPECT_EQ(call(settings, SettingsService::PUT, replace, &reply), STATUS_OK);

  Parcel truncated = callData(I);
  truncated.writeString16(String16("key without a value"));
  // A key without a value is too little data and fails with STATUS_NOT_ENOUGH_DATA.
  EXPECT_EQ(call(settings, SettingsService::PUT, truncated, &reply), STATUS_NOT_ENOUGH_DATA);

  // Its own process may remove keys (another user may not: host_test).
  Parcel remove = callData(I);
  remove.writeString16(String16("zeta"));
  EXPECT_EQ(call(settings, SettingsService::REMOVE, remove, &reply), STATUS_OK);
  // Removing the same key again, or reading it, fails with STATUS_BAD_VALUE.
  EXPECT_EQ(call(settings, SettingsService::REMOVE, remove, &reply), STATUS_BAD_VALUE);
  EXPECT_EQ(call(settings, SettingsService::GET, get, &reply), STATUS_BAD_VALUE);
}

TEST(DemoServices, CounterAndClockAnswerNumbersAndTime) {
  sp<IBinder> counter = sp<CounterService>::make();
  const char* const I = "pelquin.demo.ICounter";
  Parcel reply;
  ASSERT_EQ(call(counter, CounterService::INCREMENT, callData(I), &reply), STATUS_OK);
  // Without a step, INCREMENT adds 1 (0 to 1); with a step of -11 the counter goes from 1 to -10,
  // which GET then returns.
  EXPECT_EQ(reply.readInt32(), 1);
  Parcel step = callData(I);
  step.writeInt32(-11);
  ASSERT_EQ(call(counter, CounterService::INCREMENT, step, &reply), STATUS_OK);
  EXPECT_EQ(reply.readInt32(), -10);
  ASSERT_EQ(call(counter, CounterService::GET, callData(I), &reply), STATUS_OK);
  EXPECT_EQ(reply.readInt32(), -10);

  sp<IBinder> clock = sp<ClockService>::make();
  ASSERT_EQ(call(clock, ClockService::NOW, callData("pelquin.demo.IClock"), &reply), STATUS_OK);
  std::string now;
  const String16 text = reply.readString16();
  // Each UTF-16 unit is cut down to one char, which keeps an ASCII timestamp intact.
  for (char16_t unit : text.view()) now += static_cast<char>(unit);
  // A UTC time down to the second in ISO 8601 form, such as 2000-01-02T03:04:05Z.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
}

TEST(DemoServices, RejectWrongInterfacesAndUnknownCodes) {
  const std::vector<std::pair<sp<IBinder>, const char*>> services{
      {sp<SettingsService>::make(), "pelquin.demo.ISettings"},
      {sp<CounterService>::make(), "pelquin.demo.ICounter"},
      {sp<ClockService>::make(), "pelquin.demo.IClock"}};
  Parcel reply;
  for (const auto& [service, interfaceName] : services) {
    SCOPED_TRACE(interfaceName);
    // Code 2 fails with STATUS_WRONG_INTERFACE under another service's token or with no token at
    // all, and code 99 fails with STATUS_UNKNOWN_CODE even under the right token.
    EXPECT_EQ(call(service, 2, callData("pelquin.demo.IEcho"), &reply), STATUS_WRONG_INTERFACE);
    EXPECT_EQ(call(service, 2, Parcel(), &reply), STATUS_WRONG_INTERFACE);
    EXPECT_EQ(call(service, 99, callData(interfaceName), &reply), STATUS_UNKNOWN_CODE);
  }
}

}  // namespace
}  // namespace platform
