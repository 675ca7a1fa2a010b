#include "engine/fs/filesystem.h"

namespace Orvane14 {

bool FileSystemBase::getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) {
  u64 size = sizeSectors();
  if (minPossible) *minPossible = size;
  if (maxRecommended) *maxRecommended = size;
  if (maxPossible) *maxPossible = size;
  return false;
}

// A range of no sectors has no inclusive bounds (its last sector would lie
// before its first, and 0 - 1 wraps to the whole 64-bit space), so it is
// kept as unset and never yielded.
SingleAreaFileSystem::SingleAreaFileSystem(u64 first, u64 count)
    : first_(count == 0 ? kAllOnes64 : first),
      last_(count == 0 ? kAllOnes64 : first + (count - 1)),
      empty_(count == 0) {}

u64 SingleAreaFileSystem::sizeSectors() { return empty_ ? 0 : last_ - first_ + 1; }

bool SingleAreaFileSystem::next(BlockArea* out) {
  if (pending_ && !empty_) {
    pending_ = false;
    if (out) {
      out->first = first_;
      out->last = last_;
    }
    return true;
  }
  pending_ = false;
  if (out) out->setUnset();
  return false;
}

void SingleAreaFileSystem::reset(bool /*usedOnly*/) { pending_ = true; }

Ref<FileSystem> RawFileSystem::create(Ref<BlockDev> device) {
  return Ref<FileSystem>(new RawFileSystem(device ? device->blockCount() : 0));
}

}  // namespace Orvane14
