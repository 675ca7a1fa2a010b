#include "engine/ntfs/ntfsruns.h"

#include <algorithm>

namespace Orvane14 {

NtfsRunVector::NtfsRunVector(const std::vector<ntfs::Run>& runs) {
  for (const ntfs::Run& r : runs) append(r.lcn, r.length, r.sparse);
}

void NtfsRunVector::append(u64 lcn, u64 length, bool sparse) {
  const u64 start = runs_.empty() ? 0 : starts_.back() + runs_.back().length;
  runs_.push_back(NtfsRun{lcn, length, static_cast<u8>(sparse ? 1 : 0)});
  starts_.push_back(start);
}

u64 NtfsRunVector::clusters() const noexcept { return realClusters() + sparseClusters(); }

u64 NtfsRunVector::realClusters() const noexcept {
  u64 n = 0;
  for (const NtfsRun& r : runs_) n += r.sparse ? 0 : r.length;
  return n;
}

u64 NtfsRunVector::sparseClusters() const noexcept {
  u64 n = 0;
  for (const NtfsRun& r : runs_) n += r.sparse ? r.length : 0;
  return n;
}

bool NtfsRunVector::find(u64 vcn, u32* index, u64* firstVcn) const noexcept {
  if (runs_.empty()) return false;
  auto it = std::upper_bound(starts_.begin(), starts_.end(), vcn);
  if (it == starts_.begin()) return false;
  const u32 i = static_cast<u32>(it - starts_.begin() - 1);
  if (vcn - starts_[i] >= runs_[i].length) return false;
  *index = i;
  *firstVcn = starts_[i];
  return true;
}

u64 NtfsRunVector::vcnToLcn(u64 vcn) const noexcept {
  u32 i;
  u64 first;
  if (!find(vcn, &i, &first) || runs_[i].sparse) return kAllOnes64;
  return runs_[i].lcn + (vcn - first);
}

bool NtfsRunVector::isSparse(u64 vcn) const noexcept {
  u32 i;
  u64 first;
  return find(vcn, &i, &first) && runs_[i].sparse;
}

void NtfsRunVector::merge() {
  std::vector<NtfsRun> out;
  for (const NtfsRun& r : runs_) {
    if (!out.empty()) {
      NtfsRun& last = out.back();
      if (last.sparse && r.sparse) {
        last.length += r.length;
        continue;
      }
      if (!last.sparse && !r.sparse && last.lcn + last.length == r.lcn) {
        last.length += r.length;
        continue;
      }
    }
    out.push_back(r);
  }
  runs_ = std::move(out);
  rebuildStarts();
}

void NtfsRunVector::splitAt(u64 vcn, NtfsRunVector* tail) {
  tail->clear();
  std::vector<NtfsRun> head;
  u64 at = 0;
  for (const NtfsRun& r : runs_) {
    if (at + r.length <= vcn) {
      head.push_back(r);
    } else if (at >= vcn) {
      tail->append(r.lcn, r.length, r.sparse);
    } else {
      const u64 keep = vcn - at;
      head.push_back(NtfsRun{r.lcn, keep, r.sparse});
      tail->append(r.sparse ? r.lcn : r.lcn + keep, r.length - keep, r.sparse);
    }
    at += r.length;
  }
  runs_ = std::move(head);
  rebuildStarts();
}

std::vector<ntfs::Run> NtfsRunVector::toRuns() const {
  std::vector<ntfs::Run> out;
  out.reserve(runs_.size());
  for (const NtfsRun& r : runs_) out.push_back(ntfs::Run{r.lcn, r.length, r.sparse != 0});
  return out;
}

void NtfsRunVector::rebuildStarts() {
  starts_.clear();
  u64 at = 0;
  for (const NtfsRun& r : runs_) {
    starts_.push_back(at);
    at += r.length;
  }
}

}  // namespace Orvane14
