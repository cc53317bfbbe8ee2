// The platform's documented limits and well-known names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The most data bytes a parcel may hold. Writes that would pass it fail with
// STATUS_PARCEL_TOO_LARGE; a peer that announces more is dropped.
inline constexpr size_t PARCEL_MAX_BYTES = size_t{1} << 20;

// Service names are 1 to NAME_MAX_UNITS UTF-16 code units, with no control
// characters (U+0000 to U+001F and U+007F); anything else, non-ASCII
// included, is allowed.
inline constexpr size_t NAME_MAX_UNITS = 255;

// The transaction code that asks an object for the name of its interface.
// The platform answers it for every hosted service with the name the service
// was given when it was made, as the first string of the reply, or with
// STATUS_UNKNOWN_CODE for one that names none; it never reaches the
// service's own code. The four
// characters '_', 'N', 'T', 'F', '_' in the most significant byte.
inline constexpr uint32_t INTERFACE_NAME_QUERY_CODE = 0x5F4E5446;

// The platform's bounded waits, in milliseconds. A wait that passes its bound
// ends with STATUS_TIMED_OUT. Only these are bounded: a call that the caller
// makes without a timeout (CallOptions) waits for as long as the object
// takes, and ends with STATUS_PEER_GONE as soon as the process behind it is
// gone.
//
// The interface-name query of a listing or a call (queryInterfaceName in the
// tool): a service that accepts the query and never answers it.
inline constexpr int INTERFACE_QUERY_TIMEOUT_MS = 3000;
// A host answers that query from its reader alone, never from service code,
// so one that lets it pass its deadline is not reading at all. A process
// remembers such a host for this long, or until it answers a later request:
// meanwhile queries to it fail at once, and those to other hosts of the same
// owner uid, root excepted, wait at most INTERFACE_QUERY_SHORT_TIMEOUT_MS,
// since one user may run a stopped host per name.
inline constexpr int SILENT_HOST_MEMORY_MS = 30000;
inline constexpr int INTERFACE_QUERY_SHORT_TIMEOUT_MS = 100;
// Each request to the service manager (a lookup, one page of a listing, a
// registration), from its sending to its whole reply.
inline constexpr int REGISTRY_TIMEOUT_MS = 3000;
// Waiting for room in a listener's full backlog when connecting to a host or
// to the service manager.
inline constexpr int CONNECT_TIMEOUT_MS = 3000;

// How often a hosting process tries again to reach a service manager that has
// gone, and to register again a name that it could not (see
// ServiceManager::registerService); the first try is at once.
inline constexpr int REREGISTER_RETRY_MS = 200;

// Where the service manager listens unless the environment says otherwise.
inline constexpr const char* DEFAULT_REGISTRY_ENDPOINT = "/run/pelquin/registry.sock";
// The environment variable that overrides DEFAULT_REGISTRY_ENDPOINT with the
// path of another socket. Read by the platform only, in registryEndpoint()
// (service_manager.h).
inline constexpr const char* REGISTRY_ENDPOINT_VARIABLE = "PELQUIN_REGISTRY";

}  // namespace platform
