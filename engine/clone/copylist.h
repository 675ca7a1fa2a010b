// The copy list of the clone task: which source sectors go where on each
// target. Planning fills it; the copy, rescue and verify passes only walk it.
#pragma once

#include <iterator>
#include <map>
#include <vector>

#include "platform/core/types.h"

namespace Orvane14 {

// The shift of a target that does not receive a run.
inline constexpr s64 kShiftNotCopied = static_cast<s64>(0x8000000000000000ull);

// An inclusive range of source sectors (absolute on the source device) and,
// per target in target order, the shift to its target sector (target sector
// = source sector + shift). A target past the end of `shifts` gets shift 0.
struct CopyRun {
  u64 first = 0;
  u64 last = 0;
  std::vector<s64> shifts;

  u64 length() const noexcept { return last - first + 1; }
  s64 shiftFor(u32 target) const noexcept { return target < shifts.size() ? shifts[target] : 0; }
};

// Runs keyed by their first sector; runs never overlap.
using CopyList = std::map<u64, CopyRun>;

inline u64 copyListSectors(const CopyList& list) noexcept {
  u64 n = 0;
  for (const auto& [first, run] : list) n += run.length();
  return n;
}

// Adds the sectors of [first, last] that no run of `list` holds yet, each
// stretch as one run with `shifts`, so that the list stays free of overlaps
// whatever a damaged table makes the ranges look like. Answers the sectors
// added.
inline u64 addUncoveredRun(CopyList& list, u64 first, u64 last, const std::vector<s64>& shifts) {
  if (first > last) return 0;
  u64 added = 0;
  u64 pos = first;
  auto it = list.upper_bound(pos);
  if (it != list.begin()) {
    auto prev = std::prev(it);
    if (prev->second.last >= pos) {
      if (prev->second.last >= last) return 0;
      pos = prev->second.last + 1;
    }
  }
  while (pos <= last) {
    it = list.lower_bound(pos);
    u64 end = (it == list.end() || it->first > last) ? last : it->first - 1;
    if (end >= pos) {
      list.emplace(pos, CopyRun{pos, end, shifts});
      added += end - pos + 1;
    }
    if (it == list.end() || it->first > last || it->second.last >= last) break;
    pos = it->second.last + 1;
  }
  return added;
}

}  // namespace Orvane14
