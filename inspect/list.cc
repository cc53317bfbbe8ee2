#include "inspect/list.h"

#include <string>

#include "inspect/interface_name.h"
#include "inspect/registry_failure.h"
#include "platform/ibinder.h"
#include "platform/status.h"
#include "platform/string16.h"
#include "platform/text_output.h"
#include "platform/vector.h"

namespace {

// A service chooses its interface name, and the narrowed text keeps every
// byte below 128, control characters included: an escape sequence would
// reach the terminal, and a newline would forge a line of the listing. Each
// C0 control and DEL shows as '?' instead, as ls shows unprintable names.
platform::String8 withoutControls(const platform::String8& text) {
  std::string shown(text.view());
  for (char& byte : shown) {
    if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F) byte = '?';
  }
  return platform::String8(shown.data(), shown.size());
}

}  // namespace

void runList(const platform::sp<platform::ServiceManager>& serviceManager, int /*argc*/,
             char** /*argv*/, RunValues& run) {
  ++run.cursor;
  platform::Vector<platform::String16> names;
  int32_t status = serviceManager->listServiceNames(&names);
  // Said once, at the first request that could not be asked: a listing that
  // failed is all or nothing, and once the service manager has gone the
  // remaining lookups fail alike and their services show as [].
  bool reported = status != platform::STATUS_OK;
  if (reported) reportRegistryFailure(status);
  platform::aout << "Found " << static_cast<unsigned int>(names.size()) << " services:\n";
  for (size_t i = 0; i < names.size(); ++i) {
    const platform::String16 name = names[i];
    platform::sp<platform::IBinder> service;
    status = serviceManager->lookupService(name, &service);
    if (status != platform::STATUS_OK && !reported) {
      reportRegistryFailure(status);
      reported = true;
    }
    platform::aout << static_cast<unsigned int>(i) << "\t" << narrowString16(name) << ": [";
    platform::aout << withoutControls(narrowString16(queryInterfaceName(service))) << "]\n";
  }
}
