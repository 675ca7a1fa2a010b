// The engine's decoded run list: runs over consecutive VCNs from 0, each
// either real (clusters on disk from its LCN) or sparse (no clusters).
#pragma once

#include <vector>

#include "ntfscore/format/ntfsformat.h"

namespace Orvane14::ntfsmodel {

class NtfsRunVector {
 public:
  NtfsRunVector() = default;
  explicit NtfsRunVector(std::vector<ntfs::Run> runs);

  u32 count() const noexcept { return static_cast<u32>(runs_.size()); }
  const ntfs::Run& at(u32 i) const noexcept { return runs_[i]; }
  bool isEmpty() const noexcept { return runs_.empty(); }
  void append(u64 lcn, u64 length, bool sparse);
  void clear() noexcept {
    runs_.clear();
    starts_.clear();
  }

  // Clusters of all runs, of the real ones, of the sparse ones.
  u64 clusters() const noexcept;
  u64 realClusters() const noexcept;
  u64 sparseClusters() const noexcept;

  // The LCN that holds `vcn`; all ones in a sparse run or beyond the runs.
  u64 vcnToLcn(u64 vcn) const noexcept;
  // Whether `vcn` lies in a sparse run (false beyond the runs).
  bool isSparse(u64 vcn) const noexcept;
  // The run holding `vcn` and its first VCN; false beyond the runs.
  bool find(u64 vcn, u32* index, u64* firstVcn) const noexcept;

  // Joins neighbours that are both sparse, or both real and contiguous.
  void merge();
  // The runs from `vcn` on move into `tail` (a run holding it is cut in
  // two); this vector keeps the rest.
  void splitAt(u64 vcn, NtfsRunVector* tail);

  // The form the shared encoders take.
  const std::vector<ntfs::Run>& toRuns() const noexcept { return runs_; }

 private:
  std::vector<ntfs::Run> runs_;
  // First VCN of each run, kept with runs_ for the lookups.
  std::vector<u64> starts_;
};

}  // namespace Orvane14::ntfsmodel
