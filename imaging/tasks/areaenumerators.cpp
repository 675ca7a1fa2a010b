/*
 * Prepares lists of sector ranges, both ends inclusive, and hands them out one per next call. The
 * list walkers keep only a cursor over their own copy and neither sort nor merge, so order has to
 * be established beforehand. The subtraction walks two inputs in step, holding one range of b as
 * look-ahead and the unfinished tail of a split range, which makes a single pass enough.
 */
#include "imaging/tasks/areaenumerators.h"

#include <algorithm>

#include "engine/enginelog.h"

namespace Orvane14 {

// Merges in place: [0,9], [10,19], [30,40] become [0,19], [30,40]. The slot kept never overtakes
// i, so no unread range is overwritten.
void normalizeRanges(RangeVector& ranges) {
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end(), [](const BlockArea& x, const BlockArea& y) { return x.first < y.first; });
  size_t kept = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    BlockArea& prev = ranges[kept];
    const BlockArea& r = ranges[i];
    // prev.last all ones reaches the end: everything after it touches.
    const bool apart = prev.last != kAllOnes64 && prev.last + 1 < r.first;
    if (apart) {
      ranges[++kept] = r;
    } else {
      // The larger end wins because a range may lie inside the previous one: [0,100] followed by
      // [5,10] must stay [0,100].
      prev.last = std::max(prev.last, r.last);
    }
  }
  ranges.resize(kept + 1);
}

void appendFileRanges(RangeVector& ranges, const std::vector<FileRun>* runs) {
  if (!runs) return;
  for (const FileRun& run : *runs) {
    // Written as a subtraction because start + length could wrap. Runs that pass end below
    // kAllOnes64.
    if (run.length == 0 || run.start > kAllOnes64 - run.length) continue;
    ranges.push_back({run.start, run.start + (run.length - 1)});
  }
  normalizeRanges(ranges);
}

u64 totalRangeLength(const RangeVector& ranges) {
  u64 sum = 0;
  for (const BlockArea& r : ranges) sum += r.last - r.first + 1;
  return sum;
}

// Ranges that overlap are counted twice, as nothing is merged here.
u64 totalRangeLength(const std::vector<BadRange>& ranges) {
  u64 sum = 0;
  for (const BadRange& r : ranges) sum += r.last - r.first + 1;
  return sum;
}

Ref<ListAreaEnumerator> ListAreaEnumerator::create(std::vector<BadRange> ranges) {
  return Ref<ListAreaEnumerator>(new ListAreaEnumerator(std::move(ranges)));
}

bool ListAreaEnumerator::next(BlockArea* out) {
  if (cursor_ >= ranges_.size()) return false;
  const BadRange& r = ranges_[cursor_++];
  out->first = r.first;
  out->last = r.last;
  // The tags stay valid until the next successful call; reaching the end leaves them and out
  // unchanged.
  tag_ = r.tag;
  tag2_ = r.tag2;
  return true;
}

void ListAreaEnumerator::reset(bool) { cursor_ = 0; }

Ref<VectorAreaEnumerator> VectorAreaEnumerator::create(RangeVector ranges) {
  return Ref<VectorAreaEnumerator>(new VectorAreaEnumerator(std::move(ranges)));
}

bool VectorAreaEnumerator::next(BlockArea* out) {
  if (cursor_ >= ranges_.size()) return false;
  *out = ranges_[cursor_++];
  return true;
}

void VectorAreaEnumerator::reset(bool) { cursor_ = 0; }

MinusEnumerator::MinusEnumerator(Ref<AreaEnumerator> a, Ref<AreaEnumerator> b) : a_(std::move(a)), b_(std::move(b)) {
  // Loads the first range of b, since next expects the look-ahead to be filled already.
  advanceCurrent();
}

Ref<MinusEnumerator> MinusEnumerator::create(Ref<AreaEnumerator> a, Ref<AreaEnumerator> b) {
  if (!a || !b) return nullptr;
  return Ref<MinusEnumerator>(new MinusEnumerator(std::move(a), std::move(b)));
}

void MinusEnumerator::advanceCurrent() {
  if (!b_->next(&current_)) current_.setUnset();
}

void MinusEnumerator::skipBefore(u64 first) {
  while (!current_.isUnset() && current_.last < first) advanceCurrent();
}

// For a = [0,99] and b = [10,19], [50,59], the first call answers [0,9] and keeps [20,99] pending,
// the second answers [20,49] and keeps [60,99], the third answers [60,99].
bool MinusEnumerator::next(BlockArea* out) {
  for (;;) {
    if (!pending_.isUnset()) {
      *out = pending_;
      // A tail skips the order check below: it lies within lastOfA_ and would be mistaken for a
      // range out of order.
      pending_.setUnset();
    } else if (!a_->next(out)) {
      return false;
    } else if (!lastOfA_.isUnset() && out->first <= lastOfA_.last) {
      // a is out of order: b has been walked past this range already, so
      // nothing can be cut out of it reliably.
      elog(kLogError)->print("MinusEnumerator crappy").endl();
      lastOfA_ = *out;
      return true;
    } else {
      lastOfA_ = *out;
    }
    skipBefore(out->first);
    bool dropped = false;
    while (!current_.isUnset() && current_.first <= out->last) {
      if (current_.first <= out->first) {
        if (current_.last >= out->last) {
          // The range of b is kept, as it may reach into a's next one: b = [0,50] drops [10,20]
          // and then cuts [30,60] to [51,60].
          dropped = true;  // covered whole: on to a's next range
          break;
        }
        out->first = current_.last + 1;
        skipBefore(out->first);
      } else {
        if (current_.last < out->last) {
          pending_ = {current_.last + 1, out->last};
          // Cannot wrap or leave an empty range, because current_.first is above out->first here.
          out->last = current_.first - 1;
          return true;
        }
        out->last = current_.first - 1;
        skipBefore(out->first);
        // current now starts after out->last: the loop ends.
      }
    }
    if (!dropped) return true;
  }
}

void MinusEnumerator::reset(bool usedOnly) {
  a_->reset(usedOnly);
  b_->reset(usedOnly);
  pending_.setUnset();
  lastOfA_.setUnset();
  // Must follow the resets of both inputs, or the look-ahead would come from b's old place.
  advanceCurrent();
}

u32 MinusEnumerator::maxGap() { return std::min(a_->maxGap(), b_->maxGap()); }

void MinusEnumerator::setMaxGap(u32 sectors) {
  a_->setMaxGap(sectors);
  b_->setMaxGap(sectors);
}

}  // namespace Orvane14
