// The restore of a file-level image onto one or more drives or volumes:
// a plan that places every stored area on every target (creating the
// partitions of a drive that gets new sizes), one reading of the image that
// writes each area to every target through its map, an optional pass that
// reads the targets back and compares, and the post-processing that makes
// each target usable (partition table, boot code, file systems repaired and
// fitted to their new sizes).
//
// Also the two back ends that open an image for a restore, on a medium or
// on a Windows drive, and hand out the restore task, or the clone task that
// copies a sector image through a loopback device.
#pragma once

#include <atomic>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/fs/offsetprovider.h"
#include "engine/io/medium.h"
#include "engine/io/pmemslice.h"
#include "imaging/places/imagestore.h"
#include "imaging/tasks/backupsettings.h"
#include "imaging/tasks/imagecopytask.h"
#include "platform/partman/partman.h"

namespace Orvane14 {

class CopySourceImage;
class Disk;
class MbrTable;

// Where one area lands on one target.
struct RestoreTargetEntry {
  u64 first = 0;  // target sectors the area occupies, inclusive
  u64 last = 0;
  bool copy = false;
  // How the area's blocks land from `first` on; null: unchanged.
  Ref<OffsetProvider> mapping;
  // The repair after the copy of a mapping that moved structures.
  Ref<TargetFixup> fixup;
};

struct RestoreAreaPlan {
  u32 streamIndex = 0;
  u64 streamStart = 0;
  u32 streamType = 0;
  u64 blockCount = 0;    // blocks the stream holds
  u64 highestBlock = 0;  // the highest of them
  std::vector<RestoreTargetEntry> targets;
};

struct RestoreTargetPlan {
  bool wholeDrive = false;
  Ref<PartMan> partMan;  // null until the plan creates partitions here
  Ref<Medium> medium;
  bool createPrimary = false;
  u64 newPartitionStart = 0;
  u64 newPartitionSectors = 0;
  // The unit of the layout made here, in sectors: 0 for the default one.
  u64 layoutUnit = 0;
  // The layout made here had no room for a partition at its size.
  bool layoutShort = false;
};

class ImageRestoreTask : public ImageCopyTaskBase, public VerifyFindings {
 public:
  // `element` is the stream chosen inside the image, all ones for none.
  // `slices` holds one transfer slice per target, cut from one block that
  // every target device has registered; the first one is the reading
  // buffer of the copy pass. Null when an argument is missing or the
  // counts disagree.
  static Ref<ImageRestoreTask> create(Ref<RestoreSettings> settings, u32 element,
                                      std::vector<Ref<PMemSlice>> slices, Ref<TList<Ref<Medium>>> targets,
                                      Ref<ImageFile> image);
  ~ImageRestoreTask() override;

  // Plans the restore now, before the task is started: a target the image
  // cannot be restored onto carries its code (and the task its reason)
  // before anything is written. The first run then uses this plan.
  void planAtSetup();

  bool verifyEnabled() override;
  u32 chunkBytes() override;
  u32 run() override;
  std::vector<std::string> verifyFindings() override;

  // Sectors of the restored streams that the image could not read from
  // its source when it was made (restored as zeros); known once the plan
  // is made.
  u64 unreadableInImage() const noexcept { return unreadableInImage_.load(std::memory_order_relaxed); }

  // What the plan decided; read by tests after the worker has ended.
  const std::vector<RestoreAreaPlan>& areaPlans() const noexcept { return areaPlans_; }
  const std::vector<RestoreTargetPlan>& targetPlans() const noexcept { return targetPlans_; }

  // Removes from the four entries at `entries` (sector 0's table, 64 bytes)
  // those whose partitions are not among `restoredStarts`; the chain of
  // extended boot records of an extended entry on `device` loses its
  // logical partitions that were not restored. False when a chain sector
  // could not be read or written.
  static bool pruneRestoredPartitionTable(const std::vector<u64>& restoredStarts, u8* entries,
                                          const Ref<BlockDev>& device);

 protected:
  void releaseAfterAbort() override;

 private:
  class Reader;
  class ProgressSinkImpl;
  class Ledger;
  ImageRestoreTask(Ref<RestoreSettings> settings, u32 element, std::vector<Ref<PMemSlice>> slices,
                   Ref<TList<Ref<Medium>>> targets, Ref<ImageFile> image);

  bool plan();
  // For every target, or only for `onlyTarget`.
  void placeArea(RestoreAreaPlan& area, const Ref<ImageStreamVolume>& stream, const Ref<MbrTable>& sourceMbr,
                 u64 mbrGapEnd, u32 onlyTarget = kAllOnes32);
  void planVolumeTargets();
  void printPlan();
  void copyPass();
  void verifyPass();
  void postProcess();
  bool postProcessTarget(u32 target);
  bool fixupAndResize(u32 target, const RestoreTargetEntry& entry, const Ref<BlockDev>& window, u64 volumeStart,
                      bool withAreaInfo);
  bool resizeRestoredArea(const Ref<BlockDev>& device, u64 sectors, const Ref<String>& deviceName, u64 offset);
  // Some target is still to be restored after the plan.
  bool anyTarget() const;
  void failTarget(u32 target, u64 blocks);
  void releaseTargets();
  // Keeps where a verify found a target that differs from the image (or
  // could not be read back), for the report after post-processing.
  // The target sector that stream block `block` of an area lands on; false
  // for a block its map does not store.
  static bool targetSector(const RestoreTargetEntry& entry, u64 block, u64* sector);
  void noteMismatch(u32 target, const RestoreAreaPlan& area, u64 block, u64 blocks, bool unread);
  // Names the volume and, where its file system tells, the file that each
  // kept difference lies in.
  void reportMismatches();

  std::vector<RestoreAreaPlan> areaPlans_;
  // The types the source's extended boot records give their logical
  // partitions, by partition start.
  std::map<u64, u8> logicalTypes_;
  static constexpr u32 kMebibyte = 0x100000;
  bool sourceLaidOutOnMebibytes(const Ref<MbrTable>& sourceMbr, u32 blockSize) const;
  // The largest unit that every start of the source's layout (its entries,
  // its extended boot records, its logical partitions) is a multiple of, in
  // sectors; 0 without a table.
  u64 sourceLayoutUnit(const Ref<MbrTable>& sourceMbr, const std::vector<u64>& ebrStarts) const;
  // Marks target t refused while the plan is made; its first reason is
  // kept until the plan is final.
  void refuseInPlan(u32 t, std::string why);
  std::vector<std::string> planRefusals_;
  std::atomic<u64> unreadableInImage_{0};
  std::vector<RestoreTargetPlan> targetPlans_;
  Ref<ImageFile> image_;
  bool plannedAtSetup_ = false;
  bool planOk_ = false;
  std::vector<Ref<BlockDev>> targetDevices_;
  Ref<RestoreSettings> settings_;
  Ref<TList<AreaInfo>> areaInfoList_;
  u32 element_;
  std::vector<Ref<PMemSlice>> transferSlices_;
  u32 blockSize_ = 512;
  std::vector<u8> refused_;  // per target: an area does not fit it
  // A difference the verify found: the target, the area (its index in
  // areaPlans_), the first target sector and the stream blocks involved.
  struct Mismatch {
    u32 target;
    size_t area;
    u64 sector;
    u64 blocks;
    bool unread;
  };
  std::vector<Mismatch> mismatches_;
  std::mutex findingsLock_;
  std::vector<std::string> findings_;  // the lines of reportMismatches
  std::atomic<u32> resizeDone_{0};
  std::atomic<u32> resizeTotal_{0};
};

// The image was finished: it has streams and every one is recorded whole.
bool imageComplete(const Ref<ImageFile>& image);

// The medium back end: the image `name` (the settings' name) in `folder`
// on the file system of `medium`. A restore task for a file-level image,
// the clone task for a sector image, or a FailedCopyTask.
Ref<CopyTask> restoreImageFromMedium(Ref<Medium> medium, Ref<String> folder, u32 element,
                                     Ref<TList<Ref<Medium>>> targets, Ref<RestoreSettings> settings);
// The same for an image on Windows drive `drive` (0 = A).
Ref<CopyTask> restoreImageFromDrive(u32 drive, Ref<String> folder, u32 element, Ref<TList<Ref<Medium>>> targets,
                                    Ref<RestoreSettings> settings);

}  // namespace Orvane14
