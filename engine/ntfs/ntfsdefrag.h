// The defragmenting offset provider of NTFS volumes: a translation of
// source clusters to target clusters that moves whole attributes while a
// volume is copied, and the repair of the target afterwards (run lists in
// the file records, $MFTMirr, $Bitmap, the $MFT and $MFTMirr positions in
// the boot sector).
//
// Two schemes: the partial one moves only the records with clusters at or
// past the cluster limit, each of their attributes into one free extent
// below it; the full one lays every file out one after another. A cluster
// moves only with the attribute that owns it: clusters of records that stay,
// bad clusters, $Boot and used clusters that no record owns stay where they
// are and are never a target. A volume whose records cannot all be read
// gets no provider, and is copied without moving anything.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/fs/offsetprovider.h"
#include "engine/ntfs/ntfsvolume.h"

namespace Orvane14::ntfsmodel {

class NtfsDefragOffsetProvider : public DefragOffsetProvider, public TargetFixup {
 public:
  // One translation: source clusters [source, source + count) land on
  // source + delta; a delta of kNotCopied: not copied.
  struct Entry {
    u64 source;
    u64 count;
    s64 delta;
  };

  // A scheme over `volume` that keeps every cluster below maxCluster - 1
  // (maxCluster 0: defragment every file) for a target of `targetSectors`
  // (0: none given). Null when no scheme reaches that size; the reason
  // then goes to `why`, or to the log when `why` is null. `quiet` keeps
  // the diagnostics of the attempt out of the log (a size being probed).
  //
  // When the records cannot all be followed (the $MFT continued in
  // extension records, a record that cannot be read, a damaged run list),
  // nothing may move, since moved data could land on clusters of what
  // cannot be seen: a scheme exists then only for a target that holds
  // every used cluster where it is.
  static Ref<NtfsDefragOffsetProvider> create(Ref<NtfsVolume> volume, u64 maxCluster, u64 targetSectors,
                                              std::string* why = nullptr, bool quiet = false);
  // The smallest target in sectors that create() has a scheme for (the
  // backup boot sector's sector included), never more than the volume's
  // size; `why` (may be null) gets what keeps it from being smaller.
  static u64 reachableSectors(Ref<NtfsVolume> volume, std::string* why = nullptr);
  // Empty, for a stored provider to be loaded into.
  static Ref<NtfsDefragOffsetProvider> createEmpty();

  // Serializable / OffsetProvider
  bool save(Ref<OutStrm> out) override;
  bool load(Ref<InStrm> in) override;
  u32 typeTag() override { return kTagNtfsDefragProvider; }
  OffsetMapping map(u64 sector) override;
  // DefragOffsetProvider
  u64 requiredSectors() override;
  u64 sectorCeiling() override { return kAllOnes64; }
  void setSectorLimit(u64 sectors) override { sizeLimit_ = sectors; }
  // TargetFixup
  bool fixupTarget(Ref<BlockDev> target, Ref<ProgressSink> progress) override;

  const std::map<u64, Entry>& entries() const noexcept { return entries_; }
  const std::set<u32>& movedRecords() const noexcept { return moved_; }
  u64 clusterLimit() const noexcept { return clusterLimit_; }
  u64 endCluster() const noexcept { return endCluster_; }
  u64 sizeLimit() const noexcept { return sizeLimit_; }
  u32 sectorsPerCluster() const noexcept { return spc_; }

  // Translates the real runs of `in` through the map; clusters without a
  // translation stay where they are.
  void translate(const NtfsRunVector& in, NtfsRunVector* out) const;
  u64 translateCluster(u64 cluster) const;

 private:
  NtfsDefragOffsetProvider() = default;
  struct Survey;
  // Reads every record in use into `s`; false with the reason when one
  // cannot be followed.
  static bool survey(const Ref<NtfsVolume>& volume, Survey& s, std::string* why);
  // The $Bitmap (read through a window, never held whole) and the bad
  // clusters.
  static void readBitmap(const Ref<NtfsVolume>& volume, Survey& s);
  // The first cluster past every used cluster that is not bad.
  static u64 usedEnd(Survey& s);
  bool buildPartial(Survey& s);
  bool buildFull(Survey& s);
  bool checkFit(const Survey& s) const;
  void insert(u64 source, u64 count, s64 delta);
  // Rebuilds the index of target ranges; false when two overlap.
  bool indexTargets();

  u64 clusterLimit_ = 0;
  u64 sizeLimit_ = 0;
  u32 spc_ = 0;
  u64 endCluster_ = 0;
  // First cluster past the used clusters the full scheme leaves in place
  // (not saved: only creation uses it).
  u64 stayEnd_ = 0;
  // A used cluster that stays in place past the target's end, which kept
  // the full scheme from being built (all ones: none).
  u64 blockedAt_ = kAllOnes64;
  bool quiet_ = false;
  std::map<u64, Entry> entries_;
  std::set<u32> moved_;
  // Target ranges of the entries, by first target cluster -> count: a
  // cluster without an entry of its own that lies in one is not copied, so
  // that nothing copied in place overwrites moved data.
  std::map<u64, u64> targets_;
};

}  // namespace Orvane14::ntfsmodel
