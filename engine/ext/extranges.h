// Block ranges from a block bitmap: the pure step of the used-block walk,
// kept apart so that tables of bitmaps can test it without a volume.
#pragma once

#include <vector>

#include "engine/fs/filesystem.h"

namespace Orvane14 {

// Sorts `ranges` (inclusive block ranges) by start and merges those that
// overlap or touch.
void normaliseBlockRanges(std::vector<BlockArea>& ranges);

// Appends to `out` the used ranges of `count` blocks from block `base`,
// whose bits are bit i % 8 of byte i / 8 of `bitmap`. A block is used when
// its bit is set and it is not in `bad` (normalised ranges). A range starts
// and ends at used blocks; it bridges runs of fewer than `maxGap` free
// blocks (0: none) and ends before a bad block.
void collectUsedRanges(const u8* bitmap, u64 base, u32 count, u32 maxGap, const std::vector<BlockArea>& bad,
                       std::vector<BlockArea>& out);

}  // namespace Orvane14
