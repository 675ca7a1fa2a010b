#include "engine/ext/extranges.h"

#include <algorithm>

#include "platform/core/le.h"

namespace Orvane14 {

void normaliseBlockRanges(std::vector<BlockArea>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const BlockArea& a, const BlockArea& b) { return a.first < b.first; });
  size_t kept = 0;
  for (const BlockArea& r : ranges) {
    if (r.first > r.last) continue;
    if (kept > 0 && (r.first <= ranges[kept - 1].last || r.first - ranges[kept - 1].last == 1)) {
      ranges[kept - 1].last = std::max(ranges[kept - 1].last, r.last);
    } else {
      ranges[kept++] = r;
    }
  }
  ranges.resize(kept);
}

void collectUsedRanges(const u8* bitmap, u64 base, u32 count, u32 maxGap, const std::vector<BlockArea>& bad,
                       std::vector<BlockArea>& out) {
  // The bad ranges that can meet this group, walked alongside the bits.
  auto badAt = std::lower_bound(bad.begin(), bad.end(), base,
                                [](const BlockArea& r, u64 block) { return r.last < block; });
  // The first bad block at or after `block`, all ones for none.
  auto nextBad = [&](u64 block) {
    while (badAt != bad.end() && badAt->last < block) ++badAt;
    if (badAt == bad.end()) return kAllOnes64;
    return std::max(badAt->first, block);
  };
  auto isSet = [&](u32 i) { return (bitmap[i >> 3] >> (i & 7)) & 1; };

  u32 i = 0;
  while (i < count) {
    // The next used block: whole empty words and bytes at a time.
    if ((i & 63) == 0 && i + 64 <= count && le::get64(bitmap + (i >> 3)) == 0) {
      i += 64;
      continue;
    }
    if ((i & 7) == 0 && bitmap[i >> 3] == 0) {
      i += 8;
      continue;
    }
    if (!isSet(i) || nextBad(base + i) == base + i) {
      ++i;
      continue;
    }
    const u32 start = i;
    u32 last = i;
    u32 free = 0;
    ++i;
    while (i < count) {
      // Whole full bytes without a bad block in them.
      if ((i & 7) == 0 && i + 8 <= count && bitmap[i >> 3] == 0xFF && nextBad(base + i) > base + i + 7) {
        last = i + 7;
        free = 0;
        i += 8;
        continue;
      }
      if (isSet(i)) {
        if (nextBad(base + i) == base + i) break;  // a bad block ends the range
        last = i;
        free = 0;
        ++i;
      } else {
        ++free;
        ++i;
        if (free >= maxGap) break;
      }
    }
    out.push_back(BlockArea{base + start, base + last});
  }
}

}  // namespace Orvane14
