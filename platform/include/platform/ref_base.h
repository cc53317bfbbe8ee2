// RefBase and sp<T>: intrusive strong reference counting.
//
// Every counted object derives from RefBase and is held only through sp<T>.
// The count is atomic so that references may be copied and dropped on any
// thread (service hosts run many); increments are relaxed because taking a
// reference needs no ordering, and the final decrement is acquire-release so
// that every write made through any reference happens before the destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/export.h"

namespace platform {

class PELQUIN_PLATFORM_API RefBase {
 public:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;
  RefBase(RefBase&&) = delete;
  RefBase& operator=(RefBase&&) = delete;

  void incStrong() const { strong_.fetch_add(1, std::memory_order_relaxed); }

  // Drops one count; the object deletes itself when the last one goes.
  void decStrong() const {
    if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  // For tests and diagnostics only: the value may be stale by the time it is
  // read on another thread.
  int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

 protected:
  RefBase() = default;
  virtual ~RefBase() = default;

 private:
  mutable std::atomic<int32_t> strong_{0};
};

// A strong reference: null, or one count on a live object. Copying takes a
// count, destruction and reassignment release it, moving transfers it.
template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null converts like a pointer.

  // Adopts a freshly constructed object, or takes one more count on an
  // object that is already counted.
  explicit sp(T* object) : object_(object) {
    if (object_ != nullptr) object_->incStrong();
  }

  sp(const sp& other) : sp(other.object_) {}
  sp(sp&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

  template <typename U>
  sp(const sp<U>& other)
      : sp(static_cast<T*>(other.get())) {}  // NOLINT: upcasts convert implicitly.
  template <typename U>
  sp(sp<U>&& other) noexcept : object_(other.release()) {}  // NOLINT: upcasts convert implicitly.

  ~sp() {
    if (object_ != nullptr) object_->decStrong();
  }

  sp& operator=(sp other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  // The only way to create a counted object.
  template <typename... Args>
  [[nodiscard]] static sp make(Args&&... args) {
    return sp(new T(std::forward<Args>(args)...));
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void clear() { sp().swap(*this); }
  void swap(sp& other) noexcept { std::swap(object_, other.object_); }

  // Hands the count to the caller, who must give it back through decStrong()
  // or to another sp. Used for conversions between reference types.
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

  friend bool operator==(const sp& a, const sp& b) { return a.object_ == b.object_; }
  friend bool operator==(const sp& a, std::nullptr_t) { return a.object_ == nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace platform
