// Ranges of sectors handed out one after the other: what a file system
// tells of its used space, and what a block-list reader reads. Kept below
// the file systems so that readers of such lists need none of them.
#pragma once

#include "platform/core/object.h"
#include "platform/core/types.h"

namespace Orvane14 {

// An inclusive range of sectors (or blocks); both bounds all ones is unset.
struct BlockArea {
  u64 first = kAllOnes64;
  u64 last = kAllOnes64;

  bool isUnset() const noexcept { return first == kAllOnes64 && last == kAllOnes64; }
  void setUnset() noexcept { first = last = kAllOnes64; }
};

// Yields sector ranges in ascending order. Sectors count from the start of
// the file system's device, in that device's blocks.
class AreaEnumerator : public virtual Object {
 public:
  // The next range; false when there is none.
  virtual bool next(BlockArea* out) = 0;
  // Restarts: with `usedOnly` only the ranges in use, else the whole volume.
  virtual void reset(bool usedOnly) = 0;
  // The longest free run that may be bridged inside one range.
  virtual u32 maxGap() = 0;
  // 0: never bridge.
  virtual void setMaxGap(u32 sectors) = 0;
};

}  // namespace Orvane14
