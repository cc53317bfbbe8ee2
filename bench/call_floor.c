/* The floor under `pelquin call NAME CODE i32 VALUE`: the same three round
 * trips on the same two connections, and nothing else. It connects to the
 * service manager and looks NAME up; connects to the host named in the
 * reference and asks the object for its interface name; then sends CODE
 * with the interface token for that name and the int32 VALUE, and reads the
 * reply without rendering it. Exit status 0 when every step answered OK,
 * 2 otherwise. */
#include "floor_wire.h"

int main(int argc, char** argv) {
  const char* endpoint = floorRegistryEndpoint();
  static uint8_t reply[4096];
  uint8_t request[4 + 4 + 2 * 256 + 4];
  uint64_t host = 0;
  uint32_t object = 0;
  size_t tableBytes;
  size_t dataBytes;
  size_t size;
  size_t nameBytes;
  int32_t status;
  int registry;
  int service;
  if (argc != 4) return 2;
  registry = floorConnect(endpoint, strlen(endpoint), 0);
  if (registry < 0 || floorLookup(registry, argv[1], &host, &object) != 1) return 2;
  service = floorConnectHost(host);
  if (service < 0 || floorSend(service, object, FLOOR_INTERFACE_QUERY, NULL, 0) != 0 ||
      floorReceive(service, reply, sizeof(reply), &status, &tableBytes, &dataBytes) != 0 ||
      status != 0 || tableBytes != 0 || dataBytes < 4) {
    return 2;
  }
  /* The reply's first string is the interface name: it goes back, as it
   * came, after the token marker. */
  nameBytes = 4 + ((size_t)floorLoad(reply) * 2 + 3) / 4 * 4;
  if (floorLoad(reply) > 255 || nameBytes > dataBytes) return 2;
  floorStore(request, FLOOR_TOKEN_MARKER);
  memcpy(request + 4, reply, nameBytes);
  floorStore(request + 4 + nameBytes, (uint32_t)atoi(argv[3]));
  size = 4 + nameBytes + 4;
  if (floorSend(service, object, (uint32_t)atoi(argv[2]), request, size) != 0 ||
      floorReceive(service, reply, sizeof(reply), &status, &tableBytes, &dataBytes) != 0 ||
      status != 0) {
    return 2;
  }
  close(service);
  close(registry);
  return 0;
}
