// The floor under `pelquin list`: the same requests, with no output. It asks
// the service manager for the names (page after page, as many list requests
// as pelquin makes), then for each name in order sends one look-up to the
// service manager and one interface query to the object's host, over one
// connection to the service manager and one kept connection per host. Names
// travel back in their wire form, so nothing is converted. Exit status 0
// when every request was answered, 2 otherwise.
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "floor_wire.h"

namespace {

// Reads the wire string at `at` in `data` (of `size` bytes); returns the
// bytes it takes, or 0 when it does not fit.
size_t wireStringBytes(const uint8_t* data, size_t size, size_t at) {
  if (at + 4 > size) return 0;
  const int64_t units = static_cast<int32_t>(floorLoad(data + at));
  if (units < 0) return 0;
  const size_t bytes = 4 + (static_cast<size_t>(units) * 2 + 3) / 4 * 4;
  return at + bytes <= size ? bytes : 0;
}

}  // namespace

int main() {
  const char* endpoint = floorRegistryEndpoint();
  const int registry = floorConnect(endpoint, std::strlen(endpoint), 0);
  if (registry < 0) return 2;
  std::vector<uint8_t> reply(FLOOR_MAX_BODY);
  size_t tableBytes = 0;
  size_t dataBytes = 0;
  int32_t status = 0;

  // Every name's wire string, one after the other.
  std::vector<uint8_t> names;
  std::vector<size_t> starts;
  for (;;) {
    uint8_t start[4];
    floorStore(start, static_cast<uint32_t>(starts.size()));
    if (floorSend(registry, FLOOR_REGISTRY_OBJECT, FLOOR_REGISTRY_LIST, start, 4) != 0 ||
        floorReceive(registry, reply.data(), reply.size(), &status, &tableBytes, &dataBytes) != 0 ||
        status != 0 || tableBytes != 0 || dataBytes < 8) {
      return 2;
    }
    const uint8_t* data = reply.data();
    const uint32_t total = floorLoad(data);
    const uint32_t count = floorLoad(data + 4);
    size_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t bytes = wireStringBytes(data, dataBytes, at);
      if (bytes == 0) return 2;
      starts.push_back(names.size());
      names.insert(names.end(), data + at, data + at + bytes);
      at += bytes;
    }
    if (count == 0 || starts.size() >= total) break;
  }
  starts.push_back(names.size());

  std::unordered_map<uint64_t, int> hosts;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    if (floorSend(registry, FLOOR_REGISTRY_OBJECT, FLOOR_REGISTRY_LOOKUP, names.data() + starts[i],
                  starts[i + 1] - starts[i]) != 0 ||
        floorReceive(registry, reply.data(), reply.size(), &status, &tableBytes, &dataBytes) != 0 ||
        status != 0 || dataBytes != FLOOR_REFERENCE_BYTES) {
      return 2;
    }
    if (tableBytes != 4 || floorLoad(reply.data() + 4) != FLOOR_REFERENCE_OBJECT) continue;
    const uint32_t object = floorLoad(reply.data() + 8);
    const uint64_t host =
        uint64_t{floorLoad(reply.data() + 12)} | uint64_t{floorLoad(reply.data() + 16)} << 32;
    auto [found, added] = hosts.try_emplace(host, -1);
    if (added) found->second = floorConnectHost(host);
    if (found->second < 0 ||
        floorSend(found->second, object, FLOOR_INTERFACE_QUERY, nullptr, 0) != 0 ||
        floorReceive(found->second, reply.data(), reply.size(), &status, &tableBytes, &dataBytes) !=
            0) {
      return 2;
    }
    // A service may refuse the query; pelquin then prints an empty name.
    if (status == 0 && wireStringBytes(reply.data(), dataBytes, 0) == 0) return 2;
  }
  for (const auto& [host, fd] : hosts) close(fd);
  close(registry);
  return 0;
}
