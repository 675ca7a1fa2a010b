#include "engine/fs/arealist.h"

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
