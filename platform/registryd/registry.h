// Registry: the service manager's table of names, without any I/O.
//
// Each name maps to the reference that was registered under it and to the
// connection that registered it. A connection is only an id here; the daemon
// chooses the ids and tells the registry when a connection ends, so that the
// names a process held go with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/wire_format.h"
#include "platform/string16.h"

namespace platform {

using ConnectionId = uint64_t;

// True when `name` follows the naming rules of limits.h: 1 to NAME_MAX_UNITS
// code units, none of them U+0000 to U+001F or U+007F.
[[nodiscard]] bool isValidServiceName(const String16& name);

class Registry {
 public:
  // Registers `name` for `owner`. The owner may register a name again, which
  // replaces the reference. STATUS_BAD_NAME for a name that breaks the rules,
  // STATUS_BAD_VALUE for a reference that is not to an object,
  // STATUS_NAME_TAKEN when another connection holds the name, and
  // STATUS_LIMIT_REACHED past REGISTRY_MAX_NAMES_PER_CONNECTION or
  // REGISTRY_MAX_NAMES.
  [[nodiscard]] int32_t add(const String16& name, const WireReference& reference,
                            ConnectionId owner);

  // The reference registered under `name`, or a null reference.
  WireReference find(const String16& name) const;

  // The connection that holds `name`, if any.
  std::optional<ConnectionId> holder(const String16& name) const;

  // Gives up `name`: STATUS_NOT_OWNER when it is not registered or another
  // connection holds it, so a caller cannot learn more than a lookup tells.
  [[nodiscard]] int32_t remove(const String16& name, ConnectionId owner);

  // Removes every name `owner` holds and returns them in code-unit order.
  std::vector<String16> removeAll(ConnectionId owner);

  // The names from index `start` on in code-unit order, as many as fit in
  // `byteBudget` bytes of encoded strings, each counted `extraBytesPerName`
  // more. Empty when `start` is past the end.
  std::vector<String16> namesFrom(size_t start, size_t byteBudget,
                                  size_t extraBytesPerName = 0) const;

  size_t size() const { return names_.size(); }

 private:
  struct Entry {
    WireReference reference;
    ConnectionId owner;
  };

  std::map<String16, Entry> names_;
  // The same names again, by holder: what removeAll() visits and what the
  // per-connection limit counts.
  std::map<ConnectionId, std::set<String16>> held_;
};

}  // namespace platform
