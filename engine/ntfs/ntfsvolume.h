// The engine's file-system object for NTFS: size and resize limits, the
// used-cluster walk, label and serial number, growing and shrinking in
// place and forgetting bad clusters. Works below the level of files, on
// $MFT, $Volume, $Bitmap and $BadClus only.
#pragma once

#include <string>

#include "engine/fs/filesystem.h"
#include "engine/ntfs/mftrecord.h"

// engine/ntfs keeps its classes in `ntfsmodel`: the engine's own model of a
// volume while it is copied (geometry, records, runs, streams, the volume
// and its defragmenting provider), apart from `ntfs::`, the on-disk layouts
// it shares with the NTFS library, and from the library's own classes.
namespace Orvane14::ntfsmodel {

class NtfsVolume : public FileSystem {
 public:
  // The volume on `device` (block 0 is its boot sector); null when the
  // boot sector is refused or $MFT, $Bitmap or $BadClus cannot be opened.
  static Ref<NtfsVolume> open(Ref<BlockDev> device);

  // FileSystem
  bool clearBadClusters() override;
  u64 sizeSectors() override;
  u64 freeSectors() override;
  u32 volumeIdLength() override { return 8; }
  bool getVolumeId(u8* buffer, u32 length) override;
  bool setVolumeId(const u8* buffer, u32 length) override;
  bool getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) override;
  bool resize(u64 newSizeSectors, u32* progressDone, u32* progressTotal) override;
  s32 fileSystemType() override;
  Ref<String> label() override;
  Ref<OffsetProvider> createOffsetProvider(u64 maxSector, u64 newSizeSectors) override;

  // AreaEnumerator
  bool next(BlockArea* out) override;
  void reset(bool usedOnly) override;
  u32 maxGap() override { return maxGap_; }
  void setMaxGap(u32 sectors) override { maxGap_ = sectors; }

  // Why the last createOffsetProvider answered null, for the caller to
  // show; empty when it gave a provider (or was not asked yet).
  Ref<String> shrinkRefusal() const;
  // Copies sector 0 to where the backup boot sector belongs: the device's
  // last block (the partition's last sector, where every NTFS driver and
  // checker looks when the partition is larger than the volume), and the
  // sector after the volume's clusters. False when a write fails.
  bool placeBackupBootSector();

  // Writes sectors per track and heads into the boot sectors.
  bool setBootGeometry(u32 ignored, u32 heads, u32 sectorsPerTrack);

  // Major x 256 + minor, from $Volume.
  u32 version() const noexcept { return version_; }
  // The $VOLUME_INFORMATION flags; bit 0: the volume was not shut down
  // cleanly, and its log may still name clusters to be written on mount.
  u16 volumeFlags() const noexcept { return volumeFlags_; }
  bool isDirty() const noexcept { return (volumeFlags_ & 1) != 0; }
  const Ref<NtfsGeometry>& geometry() const noexcept { return geometry_; }
  const Ref<NtfsMft>& mft() const noexcept { return mft_; }
  // The data of $Bitmap, and the real runs of $BadClus:$Bad as {first
  // cluster, count}, ascending.
  const Ref<NtfsStream>& clusterBitmapStream() const noexcept { return bitmapStream_; }
  const std::vector<std::pair<u64, u64>>& badRuns() const noexcept { return badRuns_; }

 private:
  explicit NtfsVolume(Ref<NtfsGeometry> g) : geometry_(std::move(g)) {}
  bool load();
  bool isBad(u64 cluster);
  // Rewrites sector 0 through `change` and the backup boot sectors with it.
  template <class F>
  bool changeBootSector(F change);
  // Used clusters in [first, end) other than bad ones and those `except`
  // covers; false when the bitmap cannot be read.
  bool findUsed(u64 first, u64 end, const NtfsRunVector& except, u64* found);
  bool writeBitmapRecord(const NtfsRunVector& runs, u64 dataBytes);
  bool writeBadRecord(const NtfsRunVector& runs, u64 clusters);
  bool grow(u64 newSize, u64 newClusters, u64 bitmapBytes, u32* done, u32* total);
  bool shrink(u64 newSize, u64 newClusters, u64 bitmapBytes);
  bool oldSparseForm() const noexcept { return version_ < 0x300; }

  Ref<NtfsGeometry> geometry_;
  u32 version_ = 0;
  u16 volumeFlags_ = 0;
  u64 nextCluster_ = 0;
  u32 maxGap_ = 256;
  bool usedOnly_ = true;
  u64 freeSectors_ = kAllOnes64;
  // The smallest size a shrink reaches, once computed.
  u64 floorSectors_ = kAllOnes64;
  std::string refusal_;
  Ref<NtfsMft> mft_;
  Ref<MftRecord> bitmapRecord_;
  Ref<NtfsAttribute> bitmapData_;
  Ref<NtfsStream> bitmapStream_;
  Ref<NtfsBitmap> bitmap_;
  Ref<MftRecord> badRecord_;
  Ref<NtfsAttribute> badData_;
  // Real runs of $BadClus:$Bad as {first cluster, count}, ascending.
  std::vector<std::pair<u64, u64>> badRuns_;
  u32 badCursor_ = 0;
  // Past the clusters the walk gives the backup boot sector's places:
  // 0 = not there yet, 1 = the sector after the volume's sectors, 2 = the
  // device's last block, 3 = done.
  u32 backupPhase_ = 0;
};

// Whether `device` starts with an NTFS boot sector whose copy is missing
// from the device's last block (a volume placed in a larger partition).
bool ntfsBackupBootSectorMisplaced(const Ref<BlockDev>& device);

// The recogniser pair of the probe (engine/fs/fsrecognisers.h).
Ref<NtfsVolume> openNtfsVolume(Ref<BlockDev> device);

}  // namespace Orvane14::ntfsmodel
