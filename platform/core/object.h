// Reference-counted objects, counted references and weak references.
//
// Every class of the system derives virtually from Object and is held
// through Ref<T>. The count is intrusive and atomic; a weak reference is an
// entry in its target's list, cleared under one process-wide lock when the
// target dies, so locking a weak reference yields a live Ref or null.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/core/types.h"

namespace Orvane14 {

class Object;

// One registration of a weak reference with its target. Guarded by the
// process-wide weak-reference lock.
struct WeakRefEntry {
  Object* target = nullptr;
  WeakRefEntry* prev = nullptr;
  WeakRefEntry* next = nullptr;
};

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  void incRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference and deletes the object when it was the last.
  void decRef() noexcept;
  // A constructor that hands `this` out takes a reference first so that
  // somebody else's release cannot delete the half-built object; unlockRef
  // gives it back and never deletes, the creating Ref then takes over.
  void lockRef() noexcept { incRef(); }
  void unlockRef() noexcept { count_.fetch_sub(1, std::memory_order_acq_rel); }
  u32 counterRef() const noexcept {
    return static_cast<u32>(count_.load(std::memory_order_acquire));
  }
  Object* obj() noexcept { return this; }

  // Weak-reference registration; the caller holds the weak-reference lock.
  void insWeakRef(WeakRefEntry* e) noexcept;
  void delWeakRef(WeakRefEntry* e) noexcept;
  // Takes a strong reference unless the count already reached zero; the
  // caller holds the weak-reference lock.
  bool tryIncRef() noexcept;

  static std::mutex& lockWeakRef() noexcept;

 private:
  std::atomic<s32> count_{0};
  std::atomic<WeakRefEntry*> weakHead_{nullptr};
};

template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  // Takes one reference of its own on p.
  Ref(T* p) noexcept : p_(p) {
    if (p_) p_->incRef();
  }
  Ref(const Ref& o) noexcept : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& o) noexcept : Ref(o.get()) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& o) noexcept : p_(o.release()) {}
  ~Ref() {
    if (p_) p_->decRef();
  }

  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool operator!() const noexcept { return p_ == nullptr; }
  // Hands the reference to the caller without releasing it.
  T* release() noexcept { return std::exchange(p_, nullptr); }

  template <class U>
  bool operator==(const Ref<U>& o) const noexcept {
    return static_cast<const Object*>(p_) == static_cast<const Object*>(o.get());
  }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Checked downcast across the virtual Object base.
template <class To, class From>
Ref<To> refCast(const Ref<From>& r) {
  return Ref<To>(dynamic_cast<To*>(r.get()));
}

// A weak reference: does not keep its target alive; lock() answers a strong
// reference while the target lives, null afterwards.
template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  WeakRef(const Ref<T>& r) { assign(r.get()); }
  WeakRef(const WeakRef& o) { assign(o.lock().get()); }
  WeakRef& operator=(const WeakRef& o) {
    if (this != &o) {
      Ref<T> t = o.lock();
      reset();
      assign(t.get());
    }
    return *this;
  }
  WeakRef& operator=(const Ref<T>& r) {
    reset();
    assign(r.get());
    return *this;
  }
  ~WeakRef() { reset(); }

  Ref<T> lock() const {
    std::lock_guard<std::mutex> g(Object::lockWeakRef());
    if (!entry_.target || !entry_.target->tryIncRef()) return nullptr;
    Ref<T> r(typed_);   // takes a second reference
    typed_->decRef();   // drop the one tryIncRef took; r keeps it alive
    return r;
  }

  void reset() {
    std::lock_guard<std::mutex> g(Object::lockWeakRef());
    if (entry_.target) entry_.target->delWeakRef(&entry_);
    typed_ = nullptr;
  }

 private:
  void assign(T* p) {
    if (!p) return;
    std::lock_guard<std::mutex> g(Object::lockWeakRef());
    typed_ = p;
    static_cast<Object*>(p)->insWeakRef(&entry_);
  }

  mutable WeakRefEntry entry_;
  T* typed_ = nullptr;
};

}  // namespace Orvane14
