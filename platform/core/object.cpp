#include "platform/core/object.h"

namespace Orvane14 {

Object::~Object() = default;

std::mutex& Object::lockWeakRef() noexcept {
  static std::mutex m;
  return m;
}

void Object::decRef() noexcept {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Last reference: clear every weak reference before the memory goes, so a
  // weak lock racing with us either saw a live count or sees no target.
  if (weakHead_.load(std::memory_order_acquire) != nullptr) {
    std::lock_guard<std::mutex> g(lockWeakRef());
    WeakRefEntry* e = weakHead_.load(std::memory_order_relaxed);
    while (e) {
      WeakRefEntry* n = e->next;
      e->target = nullptr;
      e->prev = e->next = nullptr;
      e = n;
    }
    weakHead_.store(nullptr, std::memory_order_relaxed);
  }
  delete this;
}

bool Object::tryIncRef() noexcept {
  s32 c = count_.load(std::memory_order_acquire);
  while (c > 0) {
    if (count_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Object::insWeakRef(WeakRefEntry* e) noexcept {
  e->target = this;
  e->prev = nullptr;
  e->next = weakHead_.load(std::memory_order_relaxed);
  if (e->next) e->next->prev = e;
  weakHead_.store(e, std::memory_order_release);
}

void Object::delWeakRef(WeakRefEntry* e) noexcept {
  if (e->target != this) return;
  if (e->prev) e->prev->next = e->next;
  else weakHead_.store(e->next, std::memory_order_release);
  if (e->next) e->next->prev = e->prev;
  e->target = nullptr;
  e->prev = e->next = nullptr;
}

}  // namespace Orvane14
