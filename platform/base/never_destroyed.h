// NeverDestroyed<T>: a process-wide object that outlives static destruction.
#pragma once

#include <new>
#include <utility>

namespace platform {

// Hosting threads may still be running while exit() destroys statics, so
// process-wide state that they use is constructed in place and never
// destroyed; the kernel reclaims its descriptors and memory at exit.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
