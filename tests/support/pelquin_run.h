// Running the built pelquin under the sandbox, and the texts it is expected
// to print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/parcel.h"
#include "tests/support/child_process.h"

// What the end-to-end tests get back from a run.
using ProcessResult = testkit::ProcessResult;

// The seven lines of the usage text, as pelquin prints them.
extern const char* const USAGE;

// Runs `pelquin-sandbox SANDBOX_OPTIONS... -- pelquin ARGS...`.
ProcessResult runPelquin(const std::vector<std::string>& sandboxOptions,
                         const std::vector<std::string>& args, bool mergeOutput = false);

// The same with `wrapper` started in pelquin's place, with pelquin's path and
// ARGS as its arguments.
ProcessResult runPelquinVia(const std::string& wrapper,
                            const std::vector<std::string>& sandboxOptions,
                            const std::vector<std::string>& args);

// A sandbox with the demo services, made in `tmpdir` (its TMPDIR), whose
// command prints the endpoint as its first line and then waits for its
// input to close: for tests that run other programs, as other users, against
// a sandbox's service manager. Check started() before reading.
testkit::Child startWaitingSandbox(const std::string& tmpdir);

// What pelquin prints for a reply: "Result: ", Parcel::print of it, "\n".
std::string resultLine(const platform::Parcel& reply);

// The reply that the sandbox's echo service gives for a call with `code` to
// interface `interfaceName`: the code, the flags (0), then the data parcel as
// sent, which is the interface token followed by everything in `values`.
platform::Parcel echoReply(uint32_t code, const char* interfaceName,
                           const platform::Parcel& values);
