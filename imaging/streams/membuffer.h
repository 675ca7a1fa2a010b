// The two windows through which image data is handed over without copies:
// MemBuffer, a destination that is written at its position, and
// InMemBuffer, a source that is read from its position.
#pragma once

#include "platform/core/object.h"

namespace Orvane14 {

class MemBuffer : public virtual Object {
 public:
  // No memory, capacity 0.
  static Ref<MemBuffer> create();
  // `size` bytes of its own; null when they cannot be had.
  static Ref<MemBuffer> create(u32 size);
  ~MemBuffer() override;

  // Points the buffer at foreign memory (position 0, not owned), freeing
  // memory of its own first.
  void assign(void* data, u32 size);
  // Copies as much of `src` as there is room for; answers that count.
  u32 write(const void* src, u32 len);

  u8* data() const noexcept { return data_; }
  u32 capacity() const noexcept { return capacity_; }
  u32 position() const noexcept { return position_; }
  u32 room() const noexcept { return capacity_ - position_; }
  // Clipped to the capacity.
  void setPosition(u32 position) noexcept { position_ = position < capacity_ ? position : capacity_; }

 private:
  MemBuffer() = default;
  u8* data_ = nullptr;
  u32 capacity_ = 0;
  u32 position_ = 0;
  bool owned_ = false;
};

class InMemBuffer : public virtual Object {
 public:
  static Ref<InMemBuffer> create();
  // A window over `size` bytes at `data` (not owned), position 0.
  static Ref<InMemBuffer> create(const void* data, u32 size);

  void assign(const void* data, u32 size) noexcept;
  // Copies up to `len` of the bytes left; answers that count.
  u32 read(void* dst, u32 len);

  const u8* data() const noexcept { return data_; }
  u32 size() const noexcept { return size_; }
  u32 position() const noexcept { return position_; }
  u32 left() const noexcept { return size_ - position_; }
  const u8* current() const noexcept { return data_ + position_; }
  // Takes `n` bytes as read, at most what is left.
  void skip(u32 n) noexcept { position_ += n < left() ? n : left(); }

 private:
  InMemBuffer() = default;
  const u8* data_ = nullptr;
  u32 position_ = 0;
  u32 size_ = 0;
};

}  // namespace Orvane14
