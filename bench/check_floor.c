/* The floor under `pelquin check NAME`: start, connect to the service
 * manager's socket, send one look-up frame for NAME, read the reply, exit.
 * One round trip and nothing else: no output, no parcel, no C++ runtime.
 * Exit status 0 when NAME is registered, 1 when it is not, 2 on failure. */
#include "floor_wire.h"

int main(int argc, char** argv) {
  const char* endpoint = floorRegistryEndpoint();
  uint64_t host = 0;
  uint32_t object = 0;
  int fd;
  int found;
  if (argc != 2) return 2;
  fd = floorConnect(endpoint, strlen(endpoint), 0);
  if (fd < 0) return 2;
  found = floorLookup(fd, argv[1], &host, &object);
  close(fd);
  return found < 0 ? 2 : found == 1 ? 0 : 1;
}
