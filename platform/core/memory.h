// The platform heap, memory helpers and page-aligned transfer memory.
#pragma once

#include "platform/core/object.h"

namespace Orvane14 {

// One heap for the whole process, so that any library may free what another
// allocated.
struct Heap {
  static void* alloc(size_t bytes) noexcept;
  static void free(void* p) noexcept;
};

struct Mem {
  static void copy(void* dst, const void* src, size_t n) noexcept;
  static void fill8(void* dst, u8 value, size_t n) noexcept;
  // True when the two ranges hold the same bytes.
  static bool compare(const void* a, const void* b, size_t n) noexcept;
};

// Memory for sector transfers: page-aligned, zero-filled. Creation answers
// null when the memory cannot be had, and callers shrink and retry; the
// setting VORTALY_PMEM_LIMIT (bytes) makes every larger request fail so that
// those paths can be exercised.
class PMem : public virtual Object {
 public:
  static Ref<PMem> create(u32 bytes, bool contiguous = true, u32 alignment = 0x1000);
  ~PMem() override;

  virtual u32 size() const noexcept { return size_; }
  virtual u8* base() const noexcept { return base_; }
  // Byte n of the memory (no check: callers bound their offsets by size()).
  virtual u8* addr(u32 n) const noexcept { return base_ + n; }
  // The host has no physical addresses to give out; both answer the
  // virtual address, which is only ever printed.
  virtual u64 physAddr() const noexcept { return reinterpret_cast<uintptr_t>(base()); }
  virtual u64 virtAddr() const noexcept { return reinterpret_cast<uintptr_t>(base()); }

 protected:
  // For views of other memory (slices): they own nothing and override the
  // address operations.
  PMem() : base_(nullptr), size_(0), owned_(false) {}

 private:
  PMem(u8* base, u32 size, size_t mapped) : base_(base), size_(size), owned_(true), mapped_(mapped) {}
  u8* base_;
  u32 size_;
  bool owned_;
  size_t mapped_ = 0;  // bytes of the mapping it owns; 0: heap memory
};

}  // namespace Orvane14
