/*
 * Turns an errno value into strerror's text, copied into a std::string.
 */
#include "base/system_call.h"

#include <cstring>

namespace platform {

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace platform
