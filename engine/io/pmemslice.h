// A byte range of another transfer buffer, usable wherever a PMem is: one
// physically contiguous buffer is cut into slices so that several devices
// (a source and its targets, or a cache per target) share it.
#pragma once

#include "platform/core/memory.h"

namespace Orvane14 {

class PMemSlice : public PMem {
 public:
  // Bytes [offset, offset + size) of `parent`. Null when the parent is
  // null, the size is 0 or the range does not lie inside the parent.
  static Ref<PMemSlice> create(Ref<PMem> parent, u32 offset, u32 size);

  u32 size() const noexcept override { return size_; }
  u8* base() const noexcept override { return parent_->addr(offset_); }
  // Byte n of the slice; as for PMem, callers bound n by size().
  u8* addr(u32 n) const noexcept override { return parent_->addr(offset_ + n); }
  u64 physAddr() const noexcept override { return parent_->physAddr() + offset_; }
  u64 virtAddr() const noexcept override { return parent_->virtAddr() + offset_; }

  // The memory this slice was cut from and where in it the slice begins:
  // a device that has the parent registered reaches the slice's bytes by
  // this offset.
  const Ref<PMem>& parent() const noexcept { return parent_; }
  u32 offset() const noexcept { return offset_; }

 private:
  PMemSlice(Ref<PMem> parent, u32 offset, u32 size)
      : parent_(std::move(parent)), offset_(offset), size_(size) {}

  Ref<PMem> parent_;
  u32 offset_;
  u32 size_;
};

}  // namespace Orvane14
