/*
 * Keeps the name table in two maps that must agree: names_ from each name to its reference and
 * owner, and held_ from each owner to the set of names it holds. add() inserts into both, remove()
 * and removeAll() take from both, and an owner's held_ entry goes once its set is empty. Both are
 * ordered maps, so namesFrom() pages through names in code-unit order and removeAll() returns them
 * in that order.
 */
#include "registryd/registry.h"

#include <cassert>
#include <iterator>

#include "base/wire_coding.h"
#include "platform/limits.h"
#include "platform/status.h"

namespace platform {

bool isValidServiceName(const String16& name) {
  if (name.empty() || name.size() > NAME_MAX_UNITS) return false;
  for (char16_t unit : name.view()) {
    // Rejects U+0000 to U+001F and U+007F; every other unit, surrogates included, is accepted.
    if (unit < 0x20 || unit == 0x7F) return false;
  }
  return true;
}

int32_t Registry::add(const String16& name, const WireReference& reference, ConnectionId owner) {
  if (!isValidServiceName(name)) return STATUS_BAD_NAME;
  if (reference.kind != REFERENCE_OBJECT) return STATUS_BAD_VALUE;
  auto found = names_.find(name);
  // The same owner registering again only replaces the reference, so it never counts against
  // either limit.
  if (found != names_.end()) {
    if (found->second.owner != owner) return STATUS_NAME_TAKEN;
    found->second.reference = reference;
    return STATUS_OK;
  }
  if (names_.size() >= REGISTRY_MAX_NAMES) return STATUS_LIMIT_REACHED;
  // operator[] creates the owner's set when missing; it is either filled by the insert below or
  // left empty only when the limit check fails, which cannot happen for an empty set.
  std::set<String16>& held = held_[owner];
  if (held.size() >= REGISTRY_MAX_NAMES_PER_CONNECTION) return STATUS_LIMIT_REACHED;
  held.insert(name);
  names_.emplace(name, Entry{reference, owner});
  return STATUS_OK;
}

WireReference Registry::find(const String16& name) const {
  auto found = names_.find(name);
  return found == names_.end() ? WireReference{} : found->second.reference;
}

std::optional<ConnectionId> Registry::holder(const String16& name) const {
  auto found = names_.find(name);
  if (found == names_.end()) return std::nullopt;
  return found->second.owner;
}

int32_t Registry::remove(const String16& name, ConnectionId owner) {
  auto found = names_.find(name);
  if (found == names_.end() || found->second.owner != owner) return STATUS_NOT_OWNER;
  names_.erase(found);
  auto held = held_.find(owner);
  // Both maps must agree: a name in names_ under this owner is in held_ for it.
  assert(held != held_.end() && held->second.count(name) == 1);
  held->second.erase(name);
  if (held->second.empty()) held_.erase(held);
  return STATUS_OK;
}

std::vector<String16> Registry::removeAll(ConnectionId owner) {
  auto held = held_.find(owner);
  if (held == held_.end()) return {};
  // Copied before erasing so the caller gets the names in the set's order.
  std::vector<String16> removed(held->second.begin(), held->second.end());
  held_.erase(held);
  for (const String16& name : removed) names_.erase(name);
  return removed;
}

std::vector<String16> Registry::namesFrom(size_t start, size_t byteBudget,
                                          size_t extraBytesPerName) const {
  std::vector<String16> page;
  if (start >= names_.size()) return page;
  // A linear walk to `start`: pages hold thousands of names, so a full listing
  // of the largest registry takes a few dozen pages.
  auto next = std::next(names_.begin(), static_cast<std::ptrdiff_t>(start));
  for (; next != names_.end(); ++next) {
    size_t cost = stringBytes(next->first.size()) + extraBytesPerName;
    // Stops at the first name that does not fit, so a page is a run of consecutive names; the
    // caller moves `start` on by the page's size. If even the first name exceeds the budget the
    // page is empty.
    if (cost > byteBudget) break;
    byteBudget -= cost;
    page.push_back(next->first);
  }
  return page;
}

}  // namespace platform
