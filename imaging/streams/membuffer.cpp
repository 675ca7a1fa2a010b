/*
 * Implements both windows as a pointer, a size and a position that never passes the size, so
 * copies are cut to what fits or is left; only the writable one may own, and then frees, its
 * memory.
 */
#include "imaging/streams/membuffer.h"

#include <algorithm>

#include "platform/core/memory.h"

namespace Orvane14 {

Ref<MemBuffer> MemBuffer::create() { return Ref<MemBuffer>(new MemBuffer()); }

Ref<MemBuffer> MemBuffer::create(u32 size) {
  Ref<MemBuffer> b(new MemBuffer());
  // Size 0 gives a buffer without memory, so null from here means only a failed allocation.
  if (size == 0) return b;
  b->data_ = static_cast<u8*>(Heap::alloc(size));
  if (!b->data_) return nullptr;
  b->capacity_ = size;
  b->owned_ = true;
  return b;
}

MemBuffer::~MemBuffer() {
  if (owned_) Heap::free(data_);
}

void MemBuffer::assign(void* data, u32 size) {
  // Owned memory goes first, so data must not point into it.
  if (owned_) Heap::free(data_);
  data_ = static_cast<u8*>(data);
  capacity_ = data ? size : 0;
  position_ = 0;
  owned_ = false;
}

u32 MemBuffer::write(const void* src, u32 len) {
  // With capacity 10 and position 8, a write of 5 copies 2.
  u32 n = std::min(len, capacity_ - position_);
  if (n) Mem::copy(data_ + position_, src, n);
  position_ += n;
  return n;
}

Ref<InMemBuffer> InMemBuffer::create() { return Ref<InMemBuffer>(new InMemBuffer()); }

Ref<InMemBuffer> InMemBuffer::create(const void* data, u32 size) {
  Ref<InMemBuffer> b(new InMemBuffer());
  b->assign(data, size);
  return b;
}

void InMemBuffer::assign(const void* data, u32 size) noexcept {
  data_ = static_cast<const u8*>(data);
  size_ = data ? size : 0;
  position_ = 0;
}

u32 InMemBuffer::read(void* dst, u32 len) {
  u32 n = std::min(len, size_ - position_);
  if (n) Mem::copy(dst, data_ + position_, n);
  position_ += n;
  return n;
}

}  // namespace Orvane14
