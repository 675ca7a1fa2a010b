// Small value arrays carried inside records (volume ids, target sizes).
// Copying a record copies its array. Reading past the count is a
// programming error and ends the process, as TVector does; input can never
// reach that path because every reader checks count() first.
#pragma once

#include <vector>

#include "platform/core/containers.h"

namespace Orvane14 {

template <class T>
class CountedArray {
 public:
  CountedArray() = default;
  CountedArray(const T* items, u32 n) : v_(items, items + n) {}

  u32 count() const noexcept { return static_cast<u32>(v_.size()); }
  bool isEmpty() const noexcept { return v_.empty(); }
  T at(u32 i) const {
    if (i >= v_.size()) vectorIndexFault(i, count());
    return v_[i];
  }
  void set(u32 i, T value) {
    if (i >= v_.size()) vectorIndexFault(i, count());
    v_[i] = value;
  }
  void append(T value) { v_.push_back(value); }
  // Keeps the common prefix; new elements are zero.
  void resize(u32 n) { v_.resize(n, T{}); }
  void clear() noexcept { v_.clear(); }
  T* data() noexcept { return v_.data(); }
  const T* data() const noexcept { return v_.data(); }

  bool operator==(const CountedArray& o) const { return v_ == o.v_; }

 private:
  std::vector<T> v_;
};

using ByteVector = CountedArray<u8>;
// The new size of an area on each target, in target order.
using SizeVector = CountedArray<u64>;

}  // namespace Orvane14
