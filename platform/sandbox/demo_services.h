// The demo services that pelquin-sandbox hosts when it is given no
// --service: small, complete examples of how a service is written.
//
// Each one checks the interface token at the start of a call's data with
// enforceInterface() and answers STATUS_WRONG_INTERFACE when it is missing or
// names another interface, and STATUS_UNKNOWN_CODE for a code it does not
// implement. The
// host serves many clients at once, so every handler is thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/local_service.h"
#include "platform/string16.h"

namespace platform {

// "pelquin.demo.ISettings": a key-value store of strings, kept in memory.
//   1 PUT    (string key, string value) -> empty reply
//   2 GET    (string key)               -> the value; STATUS_BAD_VALUE when unknown
//   3 KEYS   ()                         -> int32 count, then each key, sorted
//   4 REMOVE (string key)               -> empty reply; STATUS_BAD_VALUE when unknown
// Every caller may read; only callers of the service's own uid (the
// effective uid of its process when it was made) and root may PUT or
// REMOVE: others get STATUS_PERMISSION_DENIED. The caller is known by its
// kernel credentials (callingCredentials()), never by what it sends.
class SettingsService : public LocalService {
 public:
  static constexpr uint32_t PUT = 1;
  static constexpr uint32_t GET = 2;
  static constexpr uint32_t KEYS = 3;
  static constexpr uint32_t REMOVE = 4;

  // Bounds on what a client can make the store hold. A new key past
  // MAX_KEYS gives STATUS_LIMIT_REACHED; a longer key or value gives
  // STATUS_BAD_VALUE. With them, KEYS always fits in one reply.
  static constexpr size_t MAX_KEYS = 1000;
  static constexpr size_t MAX_KEY_UNITS = 255;
  static constexpr size_t MAX_VALUE_UNITS = 4096;

  SettingsService();

 protected:
  [[nodiscard]] int32_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) override;

 private:
  // Whether the current caller may change the store.
  [[nodiscard]] bool callerMayWrite() const;

  const uid_t ownerUid_;
  std::mutex mutex_;
  std::map<String16, String16> values_;  // guarded by mutex_
};

// "pelquin.demo.ICounter": one shared number.
//   1 INCREMENT ([int32 step], 1 when left out) -> int32 the new value
//   2 GET       ()                              -> int32 the value
// The value wraps around at the ends of the int32 range.
class CounterService : public LocalService {
 public:
  static constexpr uint32_t INCREMENT = 1;
  static constexpr uint32_t GET = 2;

  CounterService();

 protected:
  [[nodiscard]] int32_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) override;

 private:
  // Unsigned so that wrapping around is defined.
  std::atomic<uint32_t> value_{0};
};

// "pelquin.demo.IClock":
//   1 NOW () -> the current UTC time as a string, "YYYY-MM-DDTHH:MM:SSZ"
class ClockService : public LocalService {
 public:
  static constexpr uint32_t NOW = 1;

  ClockService();

 protected:
  [[nodiscard]] int32_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) override;
};

}  // namespace platform
