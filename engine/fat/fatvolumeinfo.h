// What a FAT volume holds, told through the engine's driver: the FAT
// variant of VolumeInfo, with file access.
#pragma once

#include "engine/fat/fatvolume.h"
#include "engine/fs/volumeinfo.h"

namespace Orvane14 {

// A FAT volume through the engine's driver.
class FatVolumeInfo : public GenericVolumeInfo {
 public:
  static Ref<FatVolumeInfo> create(Ref<FATFileSystemBase> fat);

  u32 accessState() override { return 0; }
  u32 dirtyState() override { return isDirty() ? 1 : 0; }
  bool isDirty() override { return fat_->isDirty(); }
  bool exists(Ref<String> path) override;
  u32 addMatches(Ref<String> path, Ref<TList<SectorRun>> list) override;
  Ref<NameEnumerator> openDirectory(Ref<String> path) override;
  // The four bytes of the volume serial number; empty when they cannot be
  // read.
  Ref<TList<u8>> volumeIdBytes();

 private:
  explicit FatVolumeInfo(Ref<FATFileSystemBase> fat) : GenericVolumeInfo(fat), fat_(std::move(fat)) {}
  u32 addMatchesAt(const Ref<String>& path, const Ref<TList<SectorRun>>& list, u32 depth);

  Ref<FATFileSystemBase> fat_;
};

}  // namespace Orvane14
