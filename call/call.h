// The call command: one transaction to a named service, built from argument
// words, and its reply.
#pragma once

#include "cli/run_values.h"
#include "platform/parcel.h"
#include "platform/ref_base.h"
#include "platform/service_manager.h"

// "call SERVICE CODE WORD...": looks SERVICE up, asks its interface name,
// writes the interface token and then one value per argument word to the data
// parcel, sends CODE (atoi semantics, as the unsigned value with the same
// bits) and writes "Result: ", the reply's rendering and a newline to aout.
//
// Words: "i32 INT", "s16 STR", "null", "intent KEY=VALUE...". A missing
// operand or an unknown word is an argument error: its diagnostic, exit
// status 10 and the usage text, and the words after it are not read; the
// transaction is still sent with what the parcel holds by then. A missing
// SERVICE or CODE is a usage error with no transaction; a service that is not
// registered or does not name its interface gets "does not exist", status 10
// and no usage text. A transaction that fails adds "pelquin: Transaction
// failed: NAME (NUMBER)" to aerr before the result; it does not change the
// exit status. Called with run.cursor on "call".
void runCall(const platform::sp<platform::ServiceManager>& serviceManager, int argc, char** argv,
             RunValues& run);

// The word loop of runCall: appends one value per argument word from
// run.cursor on to `data`, until the words run out or one is wrong (then its
// diagnostic goes to aerr and failWithUsage(run) is called). Moves the cursor
// past the words it consumed. Separate from runCall so that the words can
// be exercised without a service.
void appendArgumentWords(int argc, char** argv, RunValues& run, platform::Parcel& data);
