// The engine's FAT12, FAT16 and FAT32 driver: one volume object that is
// both an engine file system (used areas, sizes, label and id) and a small
// file system of directories and files (fatdir.h, fatfile.h).
#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include <string>

#include "engine/fat/extentrunlist.h"
#include "engine/fat/fatcache.h"
#include "engine/fat/fatgeometry.h"
#include "engine/fs/filesystem.h"
#include "platform/core/thread.h"
#include "platform/sysint/rtc.h"

namespace Orvane14 {

class FatFile;
class FatDirectory;
class FatDirEntry;
enum class FatLookup;

// Flags of openFile and openDirectory.
inline constexpr u32 kFatOpenWrite = 2;   // without it the file is read-only
inline constexpr u32 kFatOpenCreate = 8;  // create the last component when it does not exist

// The FAT driver's file-access interface.
class FatVolume : public FileSystem {
 public:
  // '/'-separated path, leading '/' optional; null when it does not lead to
  // a file (or a directory), unless kFatOpenCreate makes the last component.
  virtual Ref<FatFile> openFile(Ref<String> path, u32 flags) = 0;
  // Writes every cached sector; false when the device did not take them all.
  virtual bool flush() = 0;
  // "" and "/" give the root directory.
  virtual Ref<FatDirectory> openDirectory(Ref<String> path, u32 flags) = 0;
  // The FAT's "not cleanly unmounted" / "errors found" bits.
  virtual bool isDirty() = 0;
};

// How a volume is opened. A probe looks at a volume (often a copy's
// source) and leaves its FSInfo sector as it is unless the FAT is changed
// through it; a volume opened for writing marks the FSInfo counts unknown
// while it is open, as they are about to change.
enum class FatAccess : u32 { Probe = 0, Write = 1 };

class FATFileSystemBase : public FatVolume {
 public:
  // Kinds of specialValue.
  static constexpr u32 kFree = 0, kEndOfChain = 1, kBad = 2, kMask = 3;
  static constexpr u32 kUnknown = kAllOnes32;

  ~FATFileSystemBase() override;

  // ---- own operations ----
  virtual u32 specialValue(u32 kind) = 0;
  // Entry n of the active FAT copy; the end-of-chain value for n outside
  // the FAT and when its sector cannot be read (logged), so that an
  // unreadable entry counts as used and never as free.
  virtual u32 readEntry(u32 n) = 0;
  // Entry n as FAT copy `copy` holds it, read alike.
  virtual u32 readEntryOf(u32 copy, u32 n) = 0;
  // Written into every mirrored copy, or into the active copy alone. False
  // for n outside the FAT or when a FAT copy cannot be written.
  virtual bool writeEntry(u32 n, u32 value) = 0;
  // The sector of the first FAT copy that holds entry n; 0 outside the FAT.
  virtual u32 entrySector(u32 n) = 0;
  virtual u32 volumeIdOffset() = 0;
  virtual Ref<FatDirectory> rootDirectory();
  virtual u32 minClusterCount() = 0;
  virtual bool isValid() { return valid_; }
  virtual u32 firstDataSector() { return g_.firstDataSector; }
  virtual void setProviderMode(bool mode) { providerMode_ = mode; }
  // w2 sectors per track, w1 heads, w7 hidden sectors; the others unused.
  virtual bool setGeometry(u32 w0, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5, u32 w6, u32 w7);
  // `count` new clusters in runs, chained after `lastCluster` (0: a new
  // chain). All or nothing: an allocation that cannot be completed leaves
  // the FAT as it was and gives an empty list.
  virtual ExtentRunList* allocate(ExtentRunList* out, u32 count, u32 lastCluster);
  // Frees every cluster of `runs`; `keepCluster` (> 1) becomes the end of
  // the shortened chain.
  virtual bool freeRuns(const ExtentRunList& runs, u32 keepCluster);

  // ---- engine-internal, for the directory and file objects ----
  // The runs of the chain from `firstCluster`. False (logged) when the
  // chain is damaged: a link out of range, to itself, or longer than the
  // volume has clusters (a cycle, then the list is empty); the list then
  // holds the runs before the damage.
  bool readChain(ExtentRunList* out, u32 firstCluster);
  // Bytes moved within one cluster; 0 on failure.
  u32 readCluster(void* dest, u32 cluster, u32 offset, u32 count);
  u32 writeCluster(const void* src, u32 cluster, u32 offset, u32 count);
  // Bytes of the fixed root area (FAT12/16).
  bool readRootArea(u32 offset, void* dest, u32 count);
  bool writeRootArea(u32 offset, const void* src, u32 count);
  const fat::Geometry& geometry() const noexcept { return g_; }
  Ref<Mon> lock() const { return lock_; }
  bool providerMode() const noexcept { return providerMode_; }

  // The open-item table: one object per file while anybody holds it, keyed
  // by where the file's entry lies (the first cluster of its directory and
  // the index of its base entry), so that every name of a file, long or
  // short, in any case, leads to the same object.
  Ref<FatFile> openItem(u64 key);
  void registerItem(u64 key, const Ref<FatFile>& file);
  // The object of the file `entry` names in `dir`, made when none is open;
  // a writable request makes an open read-only object writable.
  Ref<FatFile> itemFor(const Ref<FatDirectory>& dir, const Ref<FatDirEntry>& entry, bool readOnly);

  // Counts the writes of directory entries, so that a listing walk knows
  // when to start again.
  u64 directoryGeneration() const noexcept { return dirGeneration_.load(std::memory_order_relaxed); }
  void bumpDirectoryGeneration() noexcept { dirGeneration_.fetch_add(1, std::memory_order_relaxed); }

  // What one pass over the FAT finds: the clusters in use and whether the
  // chains hold together. A damaged FAT is copied whole but never shrunk:
  // compacting follows its chains and would lose or mix clusters.
  struct FatHealth {
    bool damaged = false;
    std::string reason;      // the first damage found
    u32 usedClusters = 0;    // entries of the active copy neither free nor bad
    u32 highestUsed = 0;     // 0 when none is used
  };
  // Computed once and kept until the FAT is written; a damage is logged
  // when it is found.
  const FatHealth& health();
  // A cluster as the used-area copy sees it: in use when any FAT copy that
  // counts (every mirrored copy, else the active one) records it in use.
  enum class ClusterUse : u8 { Free, Used, Bad };
  ClusterUse clusterUse(u32 cluster);

  // For planning: how the offset provider lays this volume out on a
  // partition of `targetSectors` starting at `startSector` of its disk.
  // `convertsToFat32`: a FAT16 volume is made FAT32 on the way;
  // `fileSystemType` is the type the target volume gets, and
  // `partitionType` the MBR type that suits it there (0 for FAT12, which
  // keeps the source's). Pure: nothing is written.
  struct TargetLayoutAnswer {
    bool convertsToFat32 = false;
    s32 fileSystemType = -1;
    u8 partitionType = 0;
  };
  TargetLayoutAnswer targetLayout(u64 targetSectors, u64 startSector);

  static u16 dateStamp(const Ref<RTC>& rtc);
  static u16 timeStamp(const Ref<RTC>& rtc);

  // The file at `source` takes the place of the file at `target`: the
  // target's entry is pointed at the source's clusters and size, the
  // source's name goes and the target's old clusters are freed. A crash
  // between the steps leaves at most lost clusters, never two names on one
  // chain, and a failure before the target's entry is written leaves the
  // target as it was. Both must be files, distinct, and not open.
  bool renameOnto(Ref<String> source, Ref<String> target);
  // Removes the file or the empty directory at `path`: its name (the
  // long-name pieces with the base entry) goes first, then its clusters are
  // freed, so a crash between the two leaves lost clusters, never a name
  // on free ones. False, changing nothing, for an item that is open, a
  // directory that holds anything, a chain that cannot be followed, or a
  // directory that cannot be read.
  bool remove(Ref<String> path);

  // ---- FatVolume ----
  Ref<FatFile> openFile(Ref<String> path, u32 flags) override;
  bool flush() override;
  // flush, then the device under the volume: what was written is on the
  // medium once this answers true.
  bool flushToMedium();
  Ref<FatDirectory> openDirectory(Ref<String> path, u32 flags) override;

  // ---- FileSystem ----
  bool clearBadClusters() override;
  u64 sizeSectors() override { return g_.totalSectors; }
  u64 freeSectors() override;
  u32 volumeIdLength() override { return 4; }
  bool getVolumeId(u8* buffer, u32 length) override;
  bool setVolumeId(const u8* buffer, u32 length) override;
  bool getSizes(u64* minPossible, u64* maxRecommended, u64* maxPossible) override;
  // Grows the volume in place within what its FAT can number (the FAT and
  // the data area keep their places); a larger FAT is laid out by the
  // offset provider during a copy. FAT12 is never resized.
  bool resize(u64 newSizeSectors, u32* progressDone, u32* progressTotal) override;
  Ref<String> label() override;
  // The FAT offset provider over this volume; it defragments in provider
  // mode and whenever the target is smaller.
  Ref<OffsetProvider> createOffsetProvider(u64 maxSector, u64 newSizeSectors) override;
  bool next(BlockArea* out) override;
  void reset(bool usedOnly) override;
  u32 maxGap() override { return maxGap_; }
  void setMaxGap(u32 sectors) override { maxGap_ = sectors; }

 protected:
  FATFileSystemBase(Ref<BlockDev> device, const fat::Geometry& g, FatAccess access);

  // The allocation with a start hint; fills `out` or leaves it empty.
  bool allocateFrom(ExtentRunList* out, u32 count, u32 lastCluster, u32 hint);
  // Writes what the directories hold first (see flushFat); frees nothing
  // when that fails.
  void freeRunsRaw(const ExtentRunList& runs, u32 keepCluster, u32* freed);
  // Every FAT copy's dirty window to the device.
  bool flushFat();
  // Entry access through one FAT copy, and writes through every copy that
  // is kept (all when mirrored, else the active one).
  bool readFatByte(u32 copy, u64 byteOffset, u8* value);
  bool writeFatByte(u64 byteOffset, u8 value);
  u32 readFatWord(u32 copy, u64 byteOffset, u32 bytes, bool* ok);
  bool keepsCopy(u32 copy) const noexcept { return g_.mirrored || copy == g_.activeFat; }
  bool writeFatWord(u64 byteOffset, u32 bytes, u32 value);
  // Block 0 read, changed by `edit` and written back; the FAT32 backup boot
  // sector gets the same change when it held the same parameters.
  template <class Edit>
  bool editBootSector(Edit edit);
  // The FAT32 root chain, or the fixed root area.
  void buildRootDirectory();
  // The directory that holds the last component of `path`, and that
  // component; null when a component before it is missing, not a
  // directory, empty, "." or "..".
  Ref<FatDirectory> resolveParent(const Ref<String>& path, std::string* last);
  // The lookup of one path component; an unreadable directory is logged
  // with the path it stops.
  FatLookup lookupIn(const Ref<FatDirectory>& dir, std::string_view name, Ref<FatDirEntry>* entry,
                     const Ref<String>& path);
  bool isCluster(u64 n) const noexcept { return g_.isCluster(n); }

  Ref<BlockDev> device_;
  fat::Geometry g_;
  std::vector<std::unique_ptr<FatBlockCache>> fatCaches_;
  std::unique_ptr<FatSectorBuffer> sectorBuffer_;
  Ref<Mon> lock_;
  bool providerMode_ = true;
  std::unordered_map<u64, WeakRef<FatFile>> openItems_;
  u32 enumState_ = 0;
  u32 maxGap_ = 32;
  u32 clusterCursor_ = 0;
  u64 lastYielded_ = kAllOnes64;
  u32 freeSectorsCache_ = kUnknown;
  bool usedOnly_ = true;
  bool valid_ = false;
  FatAccess access_;
  bool fatChanged_ = false;
  bool entryFault_ = false;
  u64 fatWrites_ = 0;          // entry writes, so that a kept health check knows it is stale
  u64 healthAt_ = kAllOnes64;  // fatWrites_ when health_ was computed
  FatHealth health_;
  std::atomic<u64> dirGeneration_{0};  // an entry read since the flag was cleared failed
  Ref<FatDirectory> rootDirectory_;
};

class Fat12FileSystem : public FATFileSystemBase {
 public:
  static Ref<Fat12FileSystem> create(Ref<BlockDev> device, const fat::Geometry& g, FatAccess access);
  u32 readEntryOf(u32 copy, u32 n) override;
  u32 specialValue(u32 kind) override;
  u32 readEntry(u32 n) override { return readEntryOf(g_.activeFat, n); }
  bool writeEntry(u32 n, u32 value) override;
  u32 entrySector(u32 n) override;
  u32 volumeIdOffset() override { return 39; }
  u32 minClusterCount() override { return 2; }
  s32 fileSystemType() override { return 0; }
  bool isDirty() override { return false; }
  ExtentRunList* allocate(ExtentRunList* out, u32 count, u32 lastCluster) override;
  bool freeRuns(const ExtentRunList& runs, u32 keepCluster) override;

 protected:
  using FATFileSystemBase::FATFileSystemBase;
};

class Fat16FileSystem : public FATFileSystemBase {
 public:
  static Ref<Fat16FileSystem> create(Ref<BlockDev> device, const fat::Geometry& g, FatAccess access);
  u32 readEntryOf(u32 copy, u32 n) override;
  u32 specialValue(u32 kind) override;
  u32 readEntry(u32 n) override { return readEntryOf(g_.activeFat, n); }
  bool writeEntry(u32 n, u32 value) override;
  u32 entrySector(u32 n) override;
  u32 volumeIdOffset() override { return 39; }
  u32 minClusterCount() override { return 4086; }
  s32 fileSystemType() override { return 1; }
  bool isDirty() override { return (readEntry(1) & 0xC000) != 0xC000; }
  ExtentRunList* allocate(ExtentRunList* out, u32 count, u32 lastCluster) override;
  bool freeRuns(const ExtentRunList& runs, u32 keepCluster) override;

 protected:
  using FATFileSystemBase::FATFileSystemBase;
};

class Fat32FileSystem : public FATFileSystemBase {
 public:
  static Ref<Fat32FileSystem> create(Ref<BlockDev> device, const fat::Geometry& g, FatAccess access);
  u32 readEntryOf(u32 copy, u32 n) override;
  ~Fat32FileSystem() override;
  u32 specialValue(u32 kind) override;
  u32 readEntry(u32 n) override { return readEntryOf(g_.activeFat, n); }
  bool writeEntry(u32 n, u32 value) override;
  u32 entrySector(u32 n) override;
  u32 volumeIdOffset() override { return 67; }
  u32 minClusterCount() override { return 65526; }
  s32 fileSystemType() override { return 2; }
  bool isDirty() override { return (readEntry(1) & 0x0C000000) != 0x0C000000; }
  ExtentRunList* allocate(ExtentRunList* out, u32 count, u32 lastCluster) override;
  bool freeRuns(const ExtentRunList& runs, u32 keepCluster) override;

 protected:
  using FATFileSystemBase::FATFileSystemBase;

 private:
  // Reads FSInfo; takes the free count and the hint when its signatures
  // hold, and marks both unknown on the device for a volume opened for
  // writing. False when the sector cannot be read.
  bool openFsInfo();
  // Writes the free count and the hint back, only into a sector whose
  // signatures hold, and only when the volume was opened for writing or its
  // FAT changed.
  bool writeFsInfo();

  u32 nextFreeHint_ = kAllOnes32;
  bool fsInfoValid_ = false;
};

// The volume whose boot sector is block 0 of `device`; null when there is
// none or it is damaged (logged).
Ref<FATFileSystemBase> openFatFileSystem(Ref<BlockDev> device, FatAccess access = FatAccess::Probe);

}  // namespace Orvane14
