// Cluster chains as runs of consecutive clusters.
#pragma once

#include <vector>

#include "platform/core/types.h"

namespace Orvane14 {

struct ExtentRun {
  u32 start = 0;    // first cluster of the run
  u32 logical = 0;  // index of that cluster within the chain
  u32 count = 0;    // clusters

  bool operator==(const ExtentRun&) const = default;
};
static_assert(sizeof(ExtentRun) == 12);

// Runs in ascending `logical` order, each run's `logical` being the sum of
// the counts before it.
class ExtentRunList {
 public:
  using Iterator = std::vector<ExtentRun>::iterator;
  using ConstIterator = std::vector<ExtentRun>::const_iterator;

  // The last run whose `logical` is not above `logical`, when it reaches
  // that far (a value just past a run's end still finds it); else end().
  ConstIterator find(u32 logical) const noexcept;
  Iterator find(u32 logical) noexcept;
  void append(const ExtentRun& run) { runs_.push_back(run); }
  // Appends `other`'s runs renumbered to continue this list, merging the
  // first into the last run here when they touch on disk. Answers the
  // clusters of the list afterwards.
  u32 appendMerged(const ExtentRunList& other);
  // Makes a run begin at `logical`, cutting the run that holds it; answers
  // that run, or end() when the list does not reach `logical`.
  Iterator splitAt(u32 logical);
  // Removes the runs from `at` on and answers them (logical values kept).
  ExtentRunList takeFrom(Iterator at);

  u32 clusterCount() const noexcept {
    return runs_.empty() ? 0 : runs_.back().logical + runs_.back().count;
  }
  // The chain's last cluster; 0 when empty.
  u32 lastCluster() const noexcept { return runs_.empty() ? 0 : runs_.back().start + runs_.back().count - 1; }
  u32 firstCluster() const noexcept { return runs_.empty() ? 0 : runs_.front().start; }
  bool empty() const noexcept { return runs_.empty(); }
  u32 size() const noexcept { return static_cast<u32>(runs_.size()); }
  void clear() noexcept { runs_.clear(); }

  ConstIterator begin() const noexcept { return runs_.begin(); }
  ConstIterator end() const noexcept { return runs_.end(); }
  Iterator begin() noexcept { return runs_.begin(); }
  Iterator end() noexcept { return runs_.end(); }
  const ExtentRun& operator[](u32 i) const noexcept { return runs_[i]; }
  const std::vector<ExtentRun>& runs() const noexcept { return runs_; }

  bool operator==(const ExtentRunList&) const = default;

 private:
  std::vector<ExtentRun> runs_;
};

}  // namespace Orvane14
