/*
 * Builds command lines that start pelquin, or a wrapper in its place, inside pelquin-sandbox, and
 * hands them to testkit::runProcess; it also builds the texts and parcels that tests compare
 * pelquin's output against. The sandbox's options come before a "--" and the command it runs after
 * it. startWaitingSandbox spawns a sandbox that stays up instead of running one to its end.
 * resultLine renders a reply through TextOutput, and echoReply rebuilds what the echo service
 * sends back.
 */
#include "tests/support/pelquin_run.h"

#include "platform/string16.h"
#include "platform/text_output.h"

const char* const USAGE =
    "Usage: pelquin [-h|-?]\n"
    "       pelquin list\n"
    "       pelquin check SERVICE\n"
    "       pelquin call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

ProcessResult runPelquin(const std::vector<std::string>& sandboxOptions,
                         const std::vector<std::string>& args, bool mergeOutput) {
  std::vector<std::string> argv{PELQUIN_SANDBOX_PATH};
  argv.insert(argv.end(), sandboxOptions.begin(), sandboxOptions.end());
  argv.push_back("--");
  argv.push_back(PELQUIN_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::runProcess(argv, mergeOutput);
}

ProcessResult runPelquinVia(const std::string& wrapper,
                            const std::vector<std::string>& sandboxOptions,
                            const std::vector<std::string>& args) {
  std::vector<std::string> argv{PELQUIN_SANDBOX_PATH};
  argv.insert(argv.end(), sandboxOptions.begin(), sandboxOptions.end());
  argv.push_back("--");
  argv.push_back(wrapper);
  argv.push_back(PELQUIN_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  // mergeOutput is not passed, so standard output and standard error always come back apart here.
  return testkit::runProcess(argv);
}

testkit::Child startWaitingSandbox(const std::string& tmpdir) {
  testkit::Launch launch;
  // The shell prints the endpoint from PELQUIN_REGISTRY, then becomes cat, which holds the sandbox
  // open until the piped input is closed.
  launch.argv = {PELQUIN_SANDBOX_PATH, "--", "/bin/sh", "-c",
                 "echo \"$PELQUIN_REGISTRY\"; exec cat"};
  launch.environment = testkit::withVariable(testkit::currentEnvironment(), "TMPDIR", tmpdir);
  launch.pipeInput = true;
  return testkit::spawn(launch);
}

std::string resultLine(const platform::Parcel& reply) {
  std::string text;
  {
    platform::TextOutput out(&text);
    reply.print(out, 0);
    out.flush();
  }
  return "Result: " + text + "\n";
}

platform::Parcel echoReply(uint32_t code, const char* interfaceName,
                           const platform::Parcel& values) {
  platform::Parcel reply;
  // The code and the flags (0) come first, then the token and the values, the order in which the
  // echo service's reply carries them.
  reply.writeInt32(static_cast<int32_t>(code));
  reply.writeInt32(0);
  reply.writeInterfaceToken(platform::String16(interfaceName));
  reply.appendFrom(values);
  return reply;
}
