// Vector<T>: the platform's sequence type, a thin layer over std::vector so
// that platform interfaces do not promise more than they use.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace platform {

template <typename T>
class Vector {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  Vector() = default;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Element `index`; requires index < size().
  const T& operator[](size_t index) const {
    assert(index < items_.size());
    return items_[index];
  }
  T& operator[](size_t index) {
    assert(index < items_.size());
    return items_[index];
  }

  void push_back(const T& item) { items_.push_back(item); }
  void push_back(T&& item) { items_.push_back(std::move(item)); }
  void reserve(size_t count) { items_.reserve(count); }
  void clear() { items_.clear(); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  friend bool operator==(const Vector&, const Vector&) = default;

 private:
  std::vector<T> items_;
};

}  // namespace platform
