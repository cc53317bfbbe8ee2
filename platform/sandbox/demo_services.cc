/*
 * Implements the settings, counter and clock demo services. Each onTransaction checks the
 * interface token first, then dispatches on the code. The settings store is a mutex-guarded sorted
 * map whose writes depend on the caller's uid, the counter is a lock-free atomic, and the clock
 * keeps no state.
 */
#include "sandbox/demo_services.h"

#include <time.h>
#include <unistd.h>

#include "platform/credentials.h"
#include "platform/parcel.h"
#include "platform/status.h"

namespace platform {

// --- settings -------------------------------------------------------------

SettingsService::SettingsService()
    : LocalService(String16("pelquin.demo.ISettings")), ownerUid_(::geteuid()) {}

bool SettingsService::callerMayWrite() const {
  const uid_t caller = callingCredentials().uid;
  return caller == ownerUid_ || caller == 0;
}

int32_t SettingsService::onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  if (data.enforceInterface(interfaceName()) != STATUS_OK) return STATUS_WRONG_INTERFACE;
  switch (code) {
    case PUT: {
      // Permission is checked before any argument is read, so a caller without it gets
      // STATUS_PERMISSION_DENIED even when its data is malformed.
      if (!callerMayWrite()) return STATUS_PERMISSION_DENIED;
      String16 key, value;
      if (int32_t status = data.readString16(&key); status != STATUS_OK) return status;
      if (int32_t status = data.readString16(&value); status != STATUS_OK) return status;
      // Lengths are in UTF-16 code units: a 256-unit key or a 4097-unit value gives
      // STATUS_BAD_VALUE before the lock is taken.
      if (key.size() > MAX_KEY_UNITS || value.size() > MAX_VALUE_UNITS) return STATUS_BAD_VALUE;
      std::lock_guard lock(mutex_);
      // With 1000 keys stored, a PUT of a key already present still overwrites it; only a new key
      // is refused.
      if (values_.size() >= MAX_KEYS && !values_.contains(key)) return STATUS_LIMIT_REACHED;
      values_[key] = value;
      return STATUS_OK;
    }
    case GET: {
      String16 key;
      if (int32_t status = data.readString16(&key); status != STATUS_OK) return status;
      std::lock_guard lock(mutex_);
      auto found = values_.find(key);
      if (found == values_.end()) return STATUS_BAD_VALUE;
      return reply->writeString16(found->second);
    }
    case REMOVE: {
      if (!callerMayWrite()) return STATUS_PERMISSION_DENIED;
      String16 key;
      if (int32_t status = data.readString16(&key); status != STATUS_OK) return status;
      std::lock_guard lock(mutex_);
      // For a map, erase returns 0 or 1 removed entries, so an unknown key gives STATUS_BAD_VALUE.
      return values_.erase(key) == 1 ? STATUS_OK : STATUS_BAD_VALUE;
    }
    case KEYS: {
      std::lock_guard lock(mutex_);
      // The count and the keys are written under one lock, so the count matches the keys that
      // follow even while other clients PUT or REMOVE.
      reply->writeInt32(static_cast<int32_t>(values_.size()));
      // The map keeps its keys sorted by code units, the order of listings.
      for (const auto& [key, value] : values_) reply->writeString16(key);
      return reply->writeStatus();
    }
    default:
      return STATUS_UNKNOWN_CODE;
  }
}

// --- counter --------------------------------------------------------------

CounterService::CounterService() : LocalService(String16("pelquin.demo.ICounter")) {}

int32_t CounterService::onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  if (data.enforceInterface(interfaceName()) != STATUS_OK) return STATUS_WRONG_INTERFACE;
  switch (code) {
    case INCREMENT: {
      int32_t step = 1;
      // The step may be left out: data that ends right after the interface token means a step of
      // 1.
      if (data.dataPosition() < data.dataSize()) {
        if (int32_t status = data.readInt32(&step); status != STATUS_OK) return status;
      }
      // Negative steps wrap through the unsigned conversion: -1 becomes 4294967295, and adding it
      // lowers the value by one modulo 2^32.
      const uint32_t delta = static_cast<uint32_t>(step);
      // fetch_add returns the value before the addition; several clients may
      // add at once, and each learns the value its own step produced.
      return reply->writeInt32(static_cast<int32_t>(value_.fetch_add(delta) + delta));
    }
    case GET:
      return reply->writeInt32(static_cast<int32_t>(value_.load()));
    default:
      return STATUS_UNKNOWN_CODE;
  }
}

// --- clock ----------------------------------------------------------------

ClockService::ClockService() : LocalService(String16("pelquin.demo.IClock")) {}

int32_t ClockService::onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  if (data.enforceInterface(interfaceName()) != STATUS_OK) return STATUS_WRONG_INTERFACE;
  if (code != NOW) return STATUS_UNKNOWN_CODE;
  const time_t now = ::time(nullptr);
  struct tm utc;
  char text[32];
  // The text is 20 characters plus the terminator for a four-digit year; strftime returns 0 when
  // the result does not fit the 32 bytes.
  if (::gmtime_r(&now, &utc) == nullptr ||
      ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return STATUS_UNKNOWN_ERROR;
  }
  return reply->writeString16(String16(text));
}

}  // namespace platform
