// Two offset providers chained into one: the clone task and the restore
// move a volume to its target start with a shift provider and compact or
// defragment it with the file system's provider at the same time. Stored
// as a tagged record 'OOPC' (engine/fs/serializable.h).
#pragma once

#include "engine/fs/offsetprovider.h"

namespace Orvane14 {

class CombinedAreaMap : public OffsetProvider {
 public:
  // Null when both are null; the other one when one of them is null;
  // otherwise a map that asks both.
  static Ref<OffsetProvider> combine(Ref<OffsetProvider> first, Ref<OffsetProvider> second);

  // Both providers are asked at the same sector. The deltas add up, unless
  // either says "not copied", which then holds for the answer; the answer
  // holds for the smaller of the two counts.
  OffsetMapping map(u64 sector) override;
  // The first and then the second provider, each as a tagged record
  // (u32 tag, u32 size, the provider's content, little-endian); true only
  // when both were written whole. The second is not written when the first
  // fails.
  bool save(Ref<OutStrm> out) override;
  // Reads two tagged records back, each through a window of its record's
  // size: shift providers, nested maps and the file systems' providers
  // (createStoredFileSystemProvider). An unknown tag, a short record
  // or a failed load gives false, and then the map stays as it was.
  bool load(Ref<InStrm> in) override;
  u32 typeTag() override { return kTagCombinedAreaMap; }

  Ref<OffsetProvider> first() const { return first_; }
  Ref<OffsetProvider> second() const { return second_; }

 private:
  CombinedAreaMap(Ref<OffsetProvider> first, Ref<OffsetProvider> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  bool loadNested(InStrm& in, u32 depth);

  Ref<OffsetProvider> first_;
  Ref<OffsetProvider> second_;
};

// A new, empty provider of a file-system engine for the tag under which it
// is stored (the FAT and NTFS compacting providers), to be loaded from its
// record; null for any other tag.
Ref<OffsetProvider> createStoredFileSystemProvider(u32 tag);

// A provider of a file-system engine of its own with the content of
// `provider`, through its record: set to the size of a target, a provider
// maps for that target only. Null for another kind or a failed round trip.
Ref<OffsetProvider> copyStoredFileSystemProvider(const Ref<OffsetProvider>& provider);

}  // namespace Orvane14
