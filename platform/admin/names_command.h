// pelquinctl names [-0 | --null]: every registered service name, exactly.
#pragma once

namespace platform {

// Lists the names in the registry's order, each escaped by escapeName() and
// followed by a newline, or by a NUL with -0 or --null. Starts no thread and
// waits only as long as the platform's own requests do.
[[nodiscard]] int runNames(int argc, char** argv);

}  // namespace platform
