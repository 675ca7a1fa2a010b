// Enumerators that tell the block-stream writers which ranges of an area
// to store, besides the file systems' own: a list of ranges (the unreadable
// ranges a rescue pass reads again), a sorted range vector (the ranges of
// swap and hibernation files), and one enumerator minus another (a
// partition's used ranges without those files).
#pragma once

#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/io/blocklistreader.h"

namespace Orvane14 {

// Sorted by first and merged by normalizeRanges: no two ranges overlap or
// touch.
using RangeVector = std::vector<BlockArea>;

// One run of a file's sectors as a volume lookup gives it.
struct FileRun {
  u64 start = 0;
  u64 length = 0;
};

// Sorts by first, then merges ranges that overlap or touch.
void normalizeRanges(RangeVector& ranges);
// Appends [start, start + length - 1] for every run, then normalises. A
// null list adds nothing; so does a run of no sectors or one that would
// run past the last sector number (the runs come from a volume on disk).
void appendFileRanges(RangeVector& ranges, const std::vector<FileRun>* runs);
// The number of sectors the ranges hold.
u64 totalRangeLength(const RangeVector& ranges);
u64 totalRangeLength(const std::vector<BadRange>& ranges);

// Walks a copy of a list of ranges in list order.
class ListAreaEnumerator : public AreaEnumerator {
 public:
  static Ref<ListAreaEnumerator> create(std::vector<BadRange> ranges);
  bool next(BlockArea* out) override;
  void reset(bool usedOnly) override;
  u32 maxGap() override { return 0; }
  void setMaxGap(u32) override {}
  const std::vector<BadRange>& ranges() const noexcept { return ranges_; }
  // The tags of the range handed out last.
  u32 lastTag() const noexcept { return tag_; }
  u32 lastTag2() const noexcept { return tag2_; }

 private:
  explicit ListAreaEnumerator(std::vector<BadRange> ranges) : ranges_(std::move(ranges)) {}
  std::vector<BadRange> ranges_;
  size_t cursor_ = 0;
  u32 tag_ = 0;
  u32 tag2_ = 0;
};

// Walks a copy of a range vector.
class VectorAreaEnumerator : public AreaEnumerator {
 public:
  static Ref<VectorAreaEnumerator> create(RangeVector ranges);
  bool next(BlockArea* out) override;
  void reset(bool usedOnly) override;
  u32 maxGap() override { return 0; }
  void setMaxGap(u32) override {}

 private:
  explicit VectorAreaEnumerator(RangeVector ranges) : ranges_(std::move(ranges)) {}
  RangeVector ranges_;
  size_t cursor_ = 0;
};

// The ranges of `a` with the ranges of `b` cut out. Both must yield
// ascending ranges that do not overlap.
class MinusEnumerator : public AreaEnumerator {
 public:
  // Null when either input is null.
  static Ref<MinusEnumerator> create(Ref<AreaEnumerator> a, Ref<AreaEnumerator> b);
  bool next(BlockArea* out) override;
  void reset(bool usedOnly) override;
  u32 maxGap() override;
  void setMaxGap(u32 sectors) override;

 private:
  MinusEnumerator(Ref<AreaEnumerator> a, Ref<AreaEnumerator> b);
  // current = b's next range, or unset.
  void advanceCurrent();
  // Skips the ranges of b that end before `first`.
  void skipBefore(u64 first);

  Ref<AreaEnumerator> a_;
  Ref<AreaEnumerator> b_;
  BlockArea pending_;
  BlockArea current_;
  BlockArea lastOfA_;  // the last range taken from a, to see a out of order
};

}  // namespace Orvane14
