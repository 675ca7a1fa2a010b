// Operations on area lists and small string helpers that several parts of
// the engine share. None of them keeps state.
#pragma once

#include <vector>

#include "engine/fs/areainfo.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

struct AreaInfoList {
  // The list as text: a count line, an empty line, then every area.
  static void print(Ref<TList<AreaInfo>> list, Ref<CharPrinter> printer);
  static void printTo(Ref<TList<AreaInfo>> list, Ref<OutStrm> out);
  // Prints the list on standard output, then, for every target index, lifts
  // each target size below its area's minimum to that minimum and takes the
  // sectors this adds back from the areas that have room above their
  // minimum, in list order. What the others cannot give stays uncovered.
  static void fitTargetSizes(Ref<TList<AreaInfo>> list);
  // The fit strategy: gives every area of `list` a target size for each of
  // `targetBlocks` (replacing what it had). The boot area keeps its size;
  // gaps and trailing sectors get none, as nothing in them is copied; the
  // partitions keep their current sizes when they fit and otherwise shrink,
  // each by its share of the room between its current and minimum size,
  // never below that minimum. `overheadPerPartition` sectors are kept free
  // for each partition (the layout's rounding and extended boot records).
  // True when every target can hold the minimum sizes.
  static bool fitToTargets(Ref<TList<AreaInfo>> list, const std::vector<u64>& targetBlocks,
                           u64 overheadPerPartition);
};

// True when an area of `list` has `tagId`; `out` then holds it. `out`
// receives every area examined up to the match.
bool findAreaById(Ref<TList<AreaInfo>> list, u64 tagId, AreaInfo* out);

// The non-empty pieces of `text` between separators, in order.
Ref<TList<Ref<String>>> splitString(Ref<String> text, char separator);

// Whether `name` matches `pattern`, in which "*" stands for any run of
// characters, the empty one included. A "*" followed by more pattern takes
// the name up to the first occurrence of the character after it; there is
// no backtracking and no "?".
bool wildcardMatch(Ref<String> name, Ref<String> pattern, bool caseSensitive);

}  // namespace Orvane14
