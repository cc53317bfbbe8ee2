/*
 * Maps each platform status code to its name for log text; any value not listed here gets the one
 * name SERVICE_STATUS.
 */
#include "platform/status.h"

namespace platform {

// The returned strings are literals, so a caller may keep the pointer and never frees it.
const char* statusName(int32_t status) {
  switch (status) {
    case STATUS_OK:
      return "OK";
    case STATUS_UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
    case STATUS_UNKNOWN_CODE:
      return "UNKNOWN_CODE";
    case STATUS_PEER_GONE:
      return "PEER_GONE";
    case STATUS_BAD_PARCEL:
      return "BAD_PARCEL";
    case STATUS_PARCEL_TOO_LARGE:
      return "PARCEL_TOO_LARGE";
    case STATUS_NOT_ENOUGH_DATA:
      return "NOT_ENOUGH_DATA";
    case STATUS_BAD_TYPE:
      return "BAD_TYPE";
    case STATUS_WRONG_INTERFACE:
      return "WRONG_INTERFACE";
    case STATUS_BAD_NAME:
      return "BAD_NAME";
    case STATUS_NAME_TAKEN:
      return "NAME_TAKEN";
    case STATUS_NOT_OWNER:
      return "NOT_OWNER";
    case STATUS_LIMIT_REACHED:
      return "LIMIT_REACHED";
    case STATUS_BAD_VALUE:
      return "BAD_VALUE";
    case STATUS_PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case STATUS_TIMED_OUT:
      return "TIMED_OUT";
    case STATUS_WRONG_VERSION:
      return "WRONG_VERSION";
    // Unlisted values, whatever their number, all share this one name, so a log line that needs
    // the exact code must print it as well.
    default:
      return "SERVICE_STATUS";
  }
}

}  // namespace platform
