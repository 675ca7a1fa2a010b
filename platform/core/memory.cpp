#include "platform/core/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>


namespace Orvane14 {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* Heap::alloc(size_t bytes) noexcept { return std::malloc(bytes ? bytes : 1); }
void Heap::free(void* p) noexcept { std::free(p); }

void Mem::copy(void* dst, const void* src, size_t n) noexcept {
  if (n) std::memmove(dst, src, n);
}
void Mem::fill8(void* dst, u8 value, size_t n) noexcept {
  if (n) std::memset(dst, value, n);
}
bool Mem::compare(const void* a, const void* b, size_t n) noexcept {
  return n == 0 || std::memcmp(a, b, n) == 0;
}

Ref<PMem> PMem::create(u32 bytes, bool /*contiguous*/, u32 alignment) {
  if (bytes == 0) return nullptr;
  if (const char* lim = std::getenv("VORTALY_PMEM_LIMIT")) {
    char* end = nullptr;
    unsigned long long limit = std::strtoull(lim, &end, 0);
    if (end != lim && bytes > limit) return nullptr;
  }
  size_t align = alignment < 0x1000 ? 0x1000 : alignment;
  if ((align & (align - 1)) != 0) return nullptr;
  size_t rounded = (static_cast<size_t>(bytes) + 0xFFF) & ~size_t{0xFFF};
  if (rounded >= kHugePage) {
    // Transfer memory of a few MiB or more is a mapping of its own on huge
    // pages where the host gives them: the kernel then pins a direct
    // transfer's pages, and copies into them, at a fraction of the cost of
    // 4 KiB pages. The mapping starts zeroed.
    align = std::max(align, kHugePage);
    const size_t whole = rounded + align;
    void* m = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(m);
    const uintptr_t start = (at + align - 1) & ~(uintptr_t{align} - 1);
    const size_t head = start - at;
    if (head) ::munmap(m, head);
    if (whole - head > rounded) ::munmap(reinterpret_cast<void*>(start + rounded), whole - head - rounded);
    ::madvise(reinterpret_cast<void*>(start), rounded, MADV_HUGEPAGE);  // a hint: refused, the pages stay small
    return Ref<PMem>(new PMem(reinterpret_cast<u8*>(start), bytes, rounded));
  }
  void* p = nullptr;
  if (posix_memalign(&p, align, rounded) != 0 || !p) return nullptr;
  std::memset(p, 0, rounded);
  return Ref<PMem>(new PMem(static_cast<u8*>(p), bytes, 0));
}

PMem::~PMem() {
  if (!owned_) return;
  if (mapped_) {
    ::munmap(base_, mapped_);
  } else {
    std::free(base_);
  }
}

}  // namespace Orvane14
