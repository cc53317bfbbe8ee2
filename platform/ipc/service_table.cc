/*
 * Hands out ids under `mutex_` and stores each service pointer into a lazily allocated fixed
 * chunk, so `published()` can read without the lock. An id maps to chunk `id / CHUNK_SERVICES` and
 * slot `id % CHUNK_SERVICES`. For example, id 300 lands in chunk 1, slot 44.
 */
#include "ipc/service_table.h"

namespace platform {

uint32_t ServiceTable::publish(const sp<LocalService>& service) {
  std::lock_guard lock(mutex_);
  auto known = idOf_.find(service.get());
  if (known != idOf_.end()) return known->second;
  // Ids start at 1, so slot 0 of chunk 0 is never stored and `published(0)` yields null.
  const auto id = static_cast<uint32_t>(published_.size() + 1);
  const size_t chunk = id / CHUNK_SERVICES;
  // A full table records nothing, so each new service gets 0 again.
  if (chunk >= MAX_CHUNKS) return 0;
  if (chunks_[chunk].load(std::memory_order_relaxed) == nullptr) {
    ownedChunks_.push_back(std::make_unique<Chunk>());
    // This release store pairs with the acquire load in `published()`, so a reader that sees the
    // chunk pointer sees a constructed chunk.
    chunks_[chunk].store(ownedChunks_.back().get(), std::memory_order_release);
  }
  published_.push_back(service);
  idOf_.emplace(service.get(), id);
  (*chunks_[chunk].load(std::memory_order_relaxed))[id % CHUNK_SERVICES].store(
      service.get(), std::memory_order_release);
  return id;
}

LocalService* ServiceTable::published(uint32_t objectId) const {
  const size_t chunk = objectId / CHUNK_SERVICES;
  if (chunk >= MAX_CHUNKS) return nullptr;
  const Chunk* entries = chunks_[chunk].load(std::memory_order_acquire);
  if (entries == nullptr) return nullptr;
  return (*entries)[objectId % CHUNK_SERVICES].load(std::memory_order_acquire);
}

}  // namespace platform
