// The diagnostic for a question that the service manager could not answer.
#pragma once

#include <cstdint>

// Writes "pelquin: Cannot reach the service manager: NAME (N)" to aerr, for a
// lookup or listing that failed with `status`: the service manager is gone,
// full or silent past its deadline. Without it, a failed request would read
// as "not registered", a failure reported as success.
void reportRegistryFailure(int32_t status);
