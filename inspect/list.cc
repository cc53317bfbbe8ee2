#include "inspect/list.h"

#include <string>

#include "inspect/interface_name.h"
#include "platform/ibinder.h"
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
  const platform::Vector<platform::String16> names = serviceManager->listServiceNames();
  platform::aout << "Found " << static_cast<unsigned int>(names.size()) << " services:\n";
  for (size_t i = 0; i < names.size(); ++i) {
    const platform::String16 name = names[i];
    const platform::sp<platform::IBinder> service = serviceManager->lookupService(name);
    platform::aout << static_cast<unsigned int>(i) << "\t" << narrowString16(name) << ": [";
    platform::aout << withoutControls(narrowString16(queryInterfaceName(service))) << "]\n";
  }
}
