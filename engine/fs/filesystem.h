// The engine's view into a volume: size, resize limits, used sector ranges,
// label and volume id, and the offset map of a compacting copy. Every engine
// file system (FAT, NTFS, ext, raw) answers this interface; probing picks
// the one that recognises a device.
//
// This is not the platform's file interface (FileSys), which serves files.
#pragma once

#include "engine/countedarray.h"
#include "engine/fs/offsetprovider.h"
#include "engine/io/areaenumerator.h"
#include "platform/blockdev/blockdev.h"
#include "platform/core/string.h"

namespace Orvane14 {

class FileSystem : public AreaEnumerator {
 public:
  // Frees every cluster the volume records as bad.
  virtual bool clearBadClusters() = 0;
  // The file system's size in sectors of its device.
  virtual u64 sizeSectors() = 0;
  virtual u64 freeSectors() = 0;
  // Bytes of the volume id; 0 when there is none.
  virtual u32 volumeIdLength() = 0;
  // False when `length` does not fit the id or the id cannot be read.
  virtual bool getVolumeId(u8* buffer, u32 length) = 0;
  virtual bool setVolumeId(const u8* buffer, u32 length) = 0;
  // The resize limits in sectors; null pointers are skipped. The result
  // tells whether the file system can be resized at all.
  virtual bool getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) = 0;
  // Resizes in place. While it runs, another thread may poll the two
  // counters; implementations store them through std::atomic_ref so that a
  // poller always reads a whole value.
  virtual bool resize(u64 newSizeSectors, u32* progressDone, u32* progressTotal) = 0;
  // A FileSystemType code (engine/partition/parttypes.h); -1 for none.
  virtual s32 fileSystemType() = 0;
  // Empty when the volume has none.
  virtual Ref<String> label() = 0;
  // The map of a compacting or defragmenting copy to a target of
  // `newSizeSectors`; `maxSector` is a limit handed to the provider, 0 for
  // none. Null when the file system cannot build one.
  virtual Ref<OffsetProvider> createOffsetProvider(u64 maxSector, u64 newSizeSectors) = 0;
};

// Defaults for file systems that support little: nothing is resizable,
// nothing is written, no id, no label.
class FileSystemBase : public FileSystem {
 public:
  bool clearBadClusters() override { return false; }
  u64 freeSectors() override { return 0; }
  u32 volumeIdLength() override { return 0; }
  bool getVolumeId(u8*, u32) override { return false; }
  bool setVolumeId(const u8*, u32) override { return false; }
  bool getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) override;
  bool resize(u64, u32*, u32*) override { return false; }
  Ref<String> label() override { return String::create(); }
  Ref<OffsetProvider> createOffsetProvider(u64, u64) override { return nullptr; }
};

// A file system whose used area is one inclusive range, yielded once per
// reset. A range of no sectors yields nothing.
class SingleAreaFileSystem : public FileSystemBase {
 public:
  u64 sizeSectors() override;
  bool next(BlockArea* out) override;
  void reset(bool usedOnly) override;
  u32 maxGap() override { return 0; }
  void setMaxGap(u32) override {}

 protected:
  // The `count` sectors from `first`.
  SingleAreaFileSystem(u64 first, u64 count);

 private:
  u64 first_;
  u64 last_;
  bool empty_;
  bool pending_ = true;
};

// What a device whose file system is not recognised gets: the whole device
// is one used range, and it cannot be resized.
class RawFileSystem : public SingleAreaFileSystem {
 public:
  // A null device is taken as a device of no blocks.
  static Ref<FileSystem> create(Ref<BlockDev> device);
  s32 fileSystemType() override { return -1; }

 private:
  explicit RawFileSystem(u64 blockCount) : SingleAreaFileSystem(0, blockCount) {}
};

// What a boot-sector recogniser found in the first bytes of a volume.
struct FileSystemInfo {
  u32 fsType = kAllOnes32;  // a FileSystemType code
  u64 totalUnits = 0;       // size of the volume in units of unitSize
  u64 freeUnits = 0;        // 0 when the recogniser cannot tell
  u32 unitSize = 0;         // bytes per unit
  Ref<String> label;
  ByteVector volumeId;
};

// One family of file systems as probing and content recognition see it.
struct FileSystemRecogniser {
  // Whether the first `length` bytes of a volume hold this family's boot
  // structure; fills `out` when they do. Refuses data too short for it.
  bool (*recognise)(const u8* data, u32 length, FileSystemInfo* out);
  // The file-system object over a device, or null when it is not one of this
  // family.
  Ref<FileSystem> (*open)(Ref<BlockDev> device);
  const char* family;
};

// FAT, NTFS, ext, in this order, ended by a record whose `recognise` is null.
extern const FileSystemRecogniser fileSystemRecognisers[];

// The file-system object for the volume that fills `device` (block 0 is the
// volume's first sector). Never null: a RawFileSystem when nothing matches.
Ref<FileSystem> probeFileSystem(Ref<BlockDev> device);

// True when a recogniser accepts the first `length` bytes of a volume held
// in memory; `out` (may be null) then holds what it found.
bool isFileSystemBootSector(const u8* data, u32 length, FileSystemInfo* out);

}  // namespace Orvane14
