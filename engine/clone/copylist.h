// The copy list of the clone task: which source sectors go where on each
// target. Planning fills it; the copy, rescue and verify passes only walk it.
#pragma once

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

}  // namespace Orvane14
