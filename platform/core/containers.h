// The platform's list and vector. Both are counted objects so that they can
// cross library boundaries as Ref<TList<T>>; TVector ends the process on an
// index at or past its count, the list answers an empty value.
#pragma once

#include <utility>
#include <vector>

#include "platform/core/object.h"

namespace Orvane14 {

[[noreturn]] void vectorIndexFault(u32 index, u32 count);

template <class T>
class TList : public virtual Object {
 public:
  static Ref<TList> create() { return Ref<TList>(new TList()); }

  u32 count() const noexcept { return static_cast<u32>(v_.size()); }
  // A copy of entry i; an empty value past the end.
  T get(u32 i) const { return i < v_.size() ? v_[i] : T{}; }
  bool set(u32 i, T value) {
    if (i >= v_.size()) return false;
    v_[i] = std::move(value);
    return true;
  }
  void append(T value) { v_.push_back(std::move(value)); }
  bool insert(u32 i, T value) {
    if (i > v_.size()) return false;
    v_.insert(v_.begin() + i, std::move(value));
    return true;
  }
  bool remove(u32 i) {
    if (i >= v_.size()) return false;
    v_.erase(v_.begin() + i);
    return true;
  }
  void clear() noexcept { v_.clear(); }

  auto begin() const noexcept { return v_.begin(); }
  auto end() const noexcept { return v_.end(); }
  std::vector<T>& items() noexcept { return v_; }

 protected:
  TList() = default;
  std::vector<T> v_;
};

template <class T>
class TVector : public virtual Object {
 public:
  static Ref<TVector> create(u32 n = 0) { return Ref<TVector>(new TVector(n)); }

  u32 count() const noexcept { return static_cast<u32>(v_.size()); }
  T& at(u32 i) {
    if (i >= v_.size()) vectorIndexFault(i, count());
    return v_[i];
  }
  const T& at(u32 i) const {
    if (i >= v_.size()) vectorIndexFault(i, count());
    return v_[i];
  }
  T& operator[](u32 i) { return at(i); }
  const T& operator[](u32 i) const { return at(i); }
  void append(T value) { v_.push_back(std::move(value)); }
  void resize(u32 n) { v_.resize(n); }
  void clear() noexcept { v_.clear(); }

  auto begin() const noexcept { return v_.begin(); }
  auto end() const noexcept { return v_.end(); }
  std::vector<T>& items() noexcept { return v_; }

 protected:
  explicit TVector(u32 n) : v_(n) {}
  std::vector<T> v_;
};

}  // namespace Orvane14
