/*
 * Keeps a decoded run list beside a parallel list of each run's first VCN, which find() hands to
 * the search. Whatever changes the runs must extend or rebuild that list too, or find() and the
 * lookups built on it give wrong clusters.
 */
#include "engine/ntfs/ntfsruns.h"

namespace Orvane14::ntfsmodel {

NtfsRunVector::NtfsRunVector(std::vector<ntfs::Run> runs) : runs_(std::move(runs)), starts_(ntfs::runStarts(runs_)) {}

void NtfsRunVector::append(u64 lcn, u64 length, bool sparse) {
  const u64 start = runs_.empty() ? 0 : starts_.back() + runs_.back().length;
  runs_.push_back(ntfs::Run{lcn, length, sparse});
  starts_.push_back(start);
}

u64 NtfsRunVector::clusters() const noexcept { return realClusters() + sparseClusters(); }

u64 NtfsRunVector::realClusters() const noexcept {
  u64 n = 0;
  for (const ntfs::Run& r : runs_) n += r.sparse ? 0 : r.length;
  return n;
}

u64 NtfsRunVector::sparseClusters() const noexcept {
  u64 n = 0;
  for (const ntfs::Run& r : runs_) n += r.sparse ? r.length : 0;
  return n;
}

bool NtfsRunVector::find(u64 vcn, u32* index, u64* firstVcn) const noexcept {
  u64 offset = 0;
  const size_t i = ntfs::findRun(runs_, vcn, &offset, &starts_);
  if (i == runs_.size()) return false;
  *index = static_cast<u32>(i);
  *firstVcn = vcn - offset;
  return true;
}

u64 NtfsRunVector::vcnToLcn(u64 vcn) const noexcept {
  u32 i;
  u64 first;
  if (!find(vcn, &i, &first) || runs_[i].sparse) return kAllOnes64;
  // A run at LCN 100 whose first VCN is 8 maps VCN 11 to 100 + (11 - 8) = 103.
  return runs_[i].lcn + (vcn - first);
}

bool NtfsRunVector::isSparse(u64 vcn) const noexcept {
  u32 i;
  u64 first;
  return find(vcn, &i, &first) && runs_[i].sparse;
}

void NtfsRunVector::merge() {
  ntfs::mergeRuns(&runs_);
  starts_ = ntfs::runStarts(runs_);
}

void NtfsRunVector::splitAt(u64 vcn, NtfsRunVector* tail) {
  // The index is the tail's first run, after any run across vcn was cut. The tail is copied before
  // resize drops those runs, and its own VCNs start at 0 again.
  const size_t i = ntfs::splitRunsAt(&runs_, vcn);
  *tail = NtfsRunVector(std::vector<ntfs::Run>(runs_.begin() + static_cast<std::ptrdiff_t>(i), runs_.end()));
  runs_.resize(i);
  starts_ = ntfs::runStarts(runs_);
}

}  // namespace Orvane14::ntfsmodel
