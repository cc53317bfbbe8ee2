#include "inspect/list.h"

#include "inspect/interface_name.h"
#include "platform/ibinder.h"
#include "platform/string16.h"
#include "platform/text_output.h"
#include "platform/vector.h"

void runList(const platform::sp<platform::ServiceManager>& serviceManager, int /*argc*/,
             char** /*argv*/, RunValues& run) {
  ++run.cursor;
  const platform::Vector<platform::String16> names = serviceManager->listServiceNames();
  platform::aout << "Found " << static_cast<unsigned int>(names.size()) << " services:\n";
  for (size_t i = 0; i < names.size(); ++i) {
    const platform::String16 name = names[i];
    const platform::sp<platform::IBinder> service = serviceManager->lookupService(name);
    platform::aout << static_cast<unsigned int>(i) << "\t" << narrowString16(name) << ": [";
    platform::aout << narrowString16(queryInterfaceName(service)) << "]\n";
  }
}
