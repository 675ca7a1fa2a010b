/*
 * Searches, joins and cuts cluster chains held as runs. Lookup is a binary search by chain index,
 * and splitting builds on it. Passing the split's iterator to takeFrom detaches the tail, which
 * appendMerged can renumber onto another list.
 */
#include "engine/fat/extentrunlist.h"

#include <algorithm>

namespace Orvane14 {

ExtentRunList::ConstIterator ExtentRunList::find(u32 logical) const noexcept {
  auto after = std::upper_bound(runs_.begin(), runs_.end(), logical,
                                [](u32 v, const ExtentRun& r) { return v < r.logical; });
  if (after == runs_.begin()) return runs_.end();
  auto it = after - 1;
  return u64{it->logical} + it->count >= logical ? it : runs_.end();
}

ExtentRunList::Iterator ExtentRunList::find(u32 logical) noexcept {
  ConstIterator c = static_cast<const ExtentRunList*>(this)->find(logical);
  return runs_.begin() + (c - runs_.cbegin());
}

u32 ExtentRunList::appendMerged(const ExtentRunList& other) {
  u32 next = clusterCount();
  for (const ExtentRun& r : other.runs_) {
    if (r.count == 0) continue;
    // Widened to 64 bits so that the sum cannot wrap and match a low cluster.
    if (!runs_.empty() && u64{runs_.back().start} + runs_.back().count == r.start) {
      runs_.back().count += r.count;
    } else {
      runs_.push_back({r.start, next, r.count});
    }
    next += r.count;
  }
  return clusterCount();
}

ExtentRunList::Iterator ExtentRunList::splitAt(u32 logical) {
  Iterator it = find(logical);
  if (it == runs_.end()) return it;
  if (it->logical == logical) return it;
  u32 head = logical - it->logical;
  if (head >= it->count) return it + 1;  // just past the run: the next one begins there
  // Cutting {start 50, logical 10, count 8} at 13 leaves count 3 and makes {53, 13, 5}.
  ExtentRun tail{it->start + head, logical, it->count - head};
  it->count = head;
  return runs_.insert(it + 1, tail);
}

// As numbering is kept, clusterCount() of the result still includes the clusters before the cut.
ExtentRunList ExtentRunList::takeFrom(Iterator at) {
  ExtentRunList removed;
  removed.runs_.assign(at, runs_.end());
  runs_.erase(at, runs_.end());
  return removed;
}

}  // namespace Orvane14
