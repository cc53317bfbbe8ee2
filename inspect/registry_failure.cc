/*
 * Writes one aerr line for a failed service-manager status, giving its symbolic name and its
 * number.
 */
#include "inspect/registry_failure.h"

#include "platform/status.h"
#include "platform/text_output.h"

void reportRegistryFailure(int32_t status) {
  platform::aerr << "pelquin: Cannot reach the service manager: " << platform::statusName(status)
                 << " (" << static_cast<int>(status) << ")\n";
}
