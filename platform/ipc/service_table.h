// ServiceTable: the services a host has published, by object id.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/local_service.h"

namespace platform {

// Gives each published service an id, 1 for the first and one more for each
// next, and holds it until the process exits: an id never names another
// service, so a reference stays good for the host's life.
//
// Locking: `mutex_` guards ownedChunks_, published_ and idOf_, which only
// publish() touches. find() and published() take no lock: ids live in fixed
// chunks that are never moved or freed, and an entry is stored (with
// release) before publish() returns its id, so a reader that was given the
// id sees the service.
class ServiceTable {
 public:
  // The id under which `service` is reachable, publishing it if new; 0 (an
  // id that no service has, so calls to it fail) once the table is full.
  uint32_t publish(const sp<LocalService>& service);
  // The published service with that id, or null.
  sp<LocalService> find(uint32_t objectId) const { return sp<LocalService>(published(objectId)); }
  // The same without a reference of its own: published services are held
  // until exit, so the pointer stays good.
  LocalService* published(uint32_t objectId) const;

 private:
  static constexpr size_t CHUNK_SERVICES = 256;
  static constexpr size_t MAX_CHUNKS = 4096;
  using Chunk = std::array<std::atomic<LocalService*>, CHUNK_SERVICES>;

  std::array<std::atomic<Chunk*>, MAX_CHUNKS> chunks_{};

  std::mutex mutex_;
  std::vector<std::unique_ptr<Chunk>> ownedChunks_;
  std::vector<sp<LocalService>> published_;
  std::unordered_map<const LocalService*, uint32_t> idOf_;
};

}  // namespace platform
