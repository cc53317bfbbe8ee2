/*
 * Implements the call command. runCall looks the service up, asks its interface name, parses CODE
 * and writes the interface token. appendArgumentWords then appends one value per word, handing
 * "intent" to appendIntent, and stops at the first bad word. run.cursor is shared by all of these
 * steps and each advances it past what it consumed. The transaction is sent even after a word
 * error, and the reply is always printed.
 */
#include "call/call.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "call/intent.h"
#include "call/number.h"
#include "inspect/interface_name.h"
#include "platform/ibinder.h"
#include "platform/parcel.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"

using platform::aerr;

// Each branch moves the cursor past the words it used, so the loop always makes progress. For
// example, "i32 7 null" writes int32 7, then a null binder, moving the cursor by 2 and then by 1.
void appendArgumentWords(int argc, char** argv, RunValues& run, platform::Parcel& data) {
  while (run.cursor < argc) {
    const char* word = argv[run.cursor];
    const bool hasOperand = run.cursor + 1 < argc;
    if (std::strcmp(word, "i32") == 0) {
      if (!hasOperand) {
        // The cursor steps past the word that lacks its operand before failing.
        ++run.cursor;
        aerr << "pelquin: no integer supplied for 'i32'\n";
        failWithUsage(run);
        return;
      }
      data.writeInt32(parseNumber(argv[run.cursor + 1]));
      run.cursor += 2;
    } else if (std::strcmp(word, "s16") == 0) {
      if (!hasOperand) {
        ++run.cursor;
        aerr << "pelquin: no string supplied for 's16'\n";
        failWithUsage(run);
        return;
      }
      data.writeString16(platform::String16(argv[run.cursor + 1]));
      run.cursor += 2;
    } else if (std::strcmp(word, "null") == 0) {
      data.writeStrongBinder(nullptr);
      ++run.cursor;
    } else if (std::strcmp(word, "intent") == 0) {
      // appendIntent leaves the cursor on the first argument without a key, and the next pass
      // reports it. For example, "intent action=x =" records action x, then reports "=" as an
      // unknown option.
      appendIntent(argc, argv, run, data);
    } else {
      aerr << "pelquin: unknown option " << word << "\n";
      failWithUsage(run);
      return;
    }
  }
}

void runCall(const platform::sp<platform::ServiceManager>& serviceManager, int argc, char** argv,
             RunValues& run) {
  assert(run.cursor < argc && std::strcmp(argv[run.cursor], "call") == 0);
  ++run.cursor;
  // With no words left the service is missing; with exactly one left the code is missing.
  if (argc - run.cursor < 2) {
    aerr << (run.cursor >= argc ? "pelquin: No service specified for call\n"
                                : "pelquin: No code specified for call\n");
    failWithUsage(run);
    return;
  }

  const char* serviceName = argv[run.cursor++];
  const platform::sp<platform::IBinder> service =
      serviceManager->lookupService(platform::String16(serviceName));
  const platform::String16 interfaceName = queryInterfaceName(service);
  // CODE is never rejected; -1 and 4294967295 both give 0xFFFFFFFF.
  const uint32_t code = static_cast<uint32_t>(parseNumber(argv[run.cursor++]));

  // One check covers both a service that is not registered and one that gives no interface name.
  if (service == nullptr || interfaceName.empty()) {
    aerr << "pelquin: Service " << serviceName << " does not exist\n";
    run.exitStatus = EXIT_USAGE_ERROR;
    return;
  }

  // Writes that overflow the parcel limit mark the parcel failed; the
  // transaction then fails with PARCEL_TOO_LARGE and nothing is sent.
  platform::Parcel data;
  platform::Parcel reply;
  // The token goes first so that the argument values follow it in the parcel.
  data.writeInterfaceToken(interfaceName);
  appendArgumentWords(argc, argv, run, data);

  // The transaction is sent with flags 0.
  const int32_t status = service->sendTransaction(code, data, &reply, 0);
  // The reply is printed whatever happened; this line says when it cannot be
  // trusted. It goes before the result so that it is read first.
  if (status != platform::STATUS_OK) {
    aerr << "pelquin: Transaction failed: " << platform::statusName(status) << " ("
         << static_cast<int>(status) << ")\n";
  }
  platform::aout << "Result: ";
  reply.print(platform::aout, 0);
  platform::aout << "\n";
}
