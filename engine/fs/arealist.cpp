#include "engine/fs/arealist.h"

#include <algorithm>

#include "engine/enginelog.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

void AreaInfoList::print(Ref<TList<AreaInfo>> list, Ref<CharPrinter> printer) {
  if (!printer) return;
  if (!list) {
    printer->print("AreaInfoList not set").endl();
    return;
  }
  printer->print(list->count()).print(" areas in the AreaInfoList:").endl();
  printer->endl();
  for (u32 i = 0; i < list->count(); ++i) {
    printer->print("Printing area information of area #").print(i).endl();
    AreaInfo::print(list->get(i), printer);
  }
}

void AreaInfoList::printTo(Ref<TList<AreaInfo>> list, Ref<OutStrm> out) {
  if (!out) return;
  Ref<CharPrinter> printer = CharPrinter::create(CharWriter::create(out));
  print(list, printer);
  printer->flush();
}

namespace {

u64 satAdd(u64 a, u64 b) { return a > kAllOnes64 - b ? kAllOnes64 : a + b; }

__extension__ typedef unsigned __int128 u128;

// The space in front of the partitions from sector 0 (the boot area, or a
// gap when an extended container comes first): it holds the table.
bool holdsBootArea(const AreaInfo& a) {
  return a.areaType == kAreaBoot || (a.areaType == kAreaGap && a.tagId == 0);
}

}  // namespace

void AreaInfoList::fitTargetSizes(Ref<TList<AreaInfo>> list) {
  if (!list) return;
  // The list as asked for goes to the engine log, never to the program's
  // standard output.
  Ref<CharPrinter> log = elog(kLogInfo);
  print(list, log);
  log->flush();
  for (u32 t = 0;; ++t) {
    bool anyHasTarget = false;
    u64 deficit = 0;
    for (u32 i = 0; i < list->count(); ++i) {
      AreaInfo a = list->get(i);
      if (t >= a.targetSizes.count()) continue;
      anyHasTarget = true;
      u64 size = a.targetSizes.at(t);
      if (size >= a.minSize) continue;
      u64 lift = a.minSize - size;
      // Sizes come from the application; a sum past 64 bits cannot be
      // covered anyway, so it stops growing instead of wrapping.
      deficit = deficit > kAllOnes64 - lift ? kAllOnes64 : deficit + lift;
      a.targetSizes.set(t, a.minSize);
      list->set(i, a);
    }
    if (!anyHasTarget) break;
    for (u32 i = 0; i < list->count() && deficit > 0; ++i) {
      AreaInfo a = list->get(i);
      if (t >= a.targetSizes.count()) continue;
      u64 size = a.targetSizes.at(t);
      if (size <= a.minSize) continue;
      u64 give = size - a.minSize < deficit ? size - a.minSize : deficit;
      a.targetSizes.set(t, size - give);
      deficit -= give;
      list->set(i, a);
    }
  }
}

bool AreaInfoList::fitToTargets(Ref<TList<AreaInfo>> list, const std::vector<u64>& targetBlocks,
                                u64 overheadPerPartition) {
  if (!list) return false;
  bool fits = true;
  const u32 n = list->count();
  // What the partitions ask for, and what the rest of the target needs.
  u64 current = 0, minimum = 0, fixed = 0;
  for (u32 i = 0; i < n; ++i) {
    const AreaInfo a = list->get(i);
    if (a.areaType == kAreaPartition) {
      const u64 cur = std::max(a.currentSize, a.minSize);
      current = satAdd(current, cur);
      minimum = satAdd(minimum, a.minSize);
      fixed = satAdd(fixed, overheadPerPartition);
    } else if (holdsBootArea(a)) {
      fixed = satAdd(fixed, a.currentSize);
    }
  }
  std::vector<SizeVector> sizes(n);
  for (u64 target : targetBlocks) {
    const u64 room = target > fixed ? target - fixed : 0;
    if (minimum > room) fits = false;
    // Each partition gives up its share of the cut, in proportion to how
    // far above its minimum it is; the slack is at most `current`, so the
    // products stay within 128 bits.
    const u64 cut = current > room ? std::min(current - room, current - minimum) : 0;
    const u64 slack = current - minimum;
    u64 given = 0;
    for (u32 i = 0; i < n; ++i) {
      const AreaInfo a = list->get(i);
      u64 size = 0;
      if (a.areaType == kAreaPartition) {
        const u64 cur = std::max(a.currentSize, a.minSize);
        u64 share = 0;
        if (cut != 0 && slack != 0) {
          share = static_cast<u64>((static_cast<u128>(cur - a.minSize) * cut + slack - 1) / slack);
          share = std::min(share, cur - a.minSize);
        }
        // Rounding up may take a few sectors more than the cut in all.
        if (given + share > cut) share = cut > given ? cut - given : 0;
        given += share;
        size = cur - share;
        if (a.maxSize != 0) size = std::min(size, std::max(a.maxSize, a.minSize));
      } else if (holdsBootArea(a)) {
        size = a.currentSize;
      }
      sizes[i].append(size);
    }
  }
  for (u32 i = 0; i < n; ++i) {
    AreaInfo a = list->get(i);
    a.targetSizes = sizes[i];
    list->set(i, a);
  }
  return fits;
}

bool findAreaById(Ref<TList<AreaInfo>> list, u64 tagId, AreaInfo* out) {
  if (!list || !out) return false;
  for (u32 i = 0; i < list->count(); ++i) {
    *out = list->get(i);
    if (out->tagId == tagId) return true;
  }
  return false;
}

Ref<TList<Ref<String>>> splitString(Ref<String> text, char separator) {
  Ref<TList<Ref<String>>> pieces = TList<Ref<String>>::create();
  if (!text) return pieces;
  std::string_view s = text->view();
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(separator, pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) pieces->append(String::create(s.substr(pos, end - pos)));
    pos = end + 1;
  }
  return pieces;
}

bool wildcardMatch(Ref<String> name, Ref<String> pattern, bool caseSensitive) {
  if (!name || !pattern) return false;
  if (!caseSensitive) {
    name = name->toUpper();
    pattern = pattern->toUpper();
  }
  std::string_view n = name->view();
  std::string_view p = pattern->view();
  if (p.empty()) return n.empty();
  size_t i = 0;
  size_t j = 0;
  while (i < n.size() && j < p.size()) {
    if (p[j] != '*') {
      if (p[j] != n[i]) return false;
      ++i;
      ++j;
      continue;
    }
    // A run of stars is one star.
    while (j < p.size() && p[j] == '*') ++j;
    if (j == p.size()) return true;
    size_t at = n.find(p[j], i);
    if (at == std::string_view::npos) return false;
    i = at + 1;
    ++j;
  }
  // Stars left at the end of the pattern match the empty rest of the name.
  while (j < p.size() && p[j] == '*') ++j;
  return i == n.size() && j == p.size();
}

}  // namespace Orvane14
