// Post-processing of the clone task: the new partition tables are written,
// then every target's file systems are repaired (where a provider moved
// their structures) and resized to their new partitions, each target on a
// one-shot thread of its own.
//
// A step that fails is logged and counted as an error of its target; the
// other targets go on.
#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/fs/areainfo.h"
#include "engine/io/blockviews.h"
#include "engine/clone/postprocess_ext.h"
#include "engine/enginelog.h"
#include "engine/fs/filesystem.h"
#include "engine/clone/multisparsatask.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"
#include "engine/io/threadpool.h"
#include "engine/ntfs/ntfsgeometry.h"
#include "engine/ntfs/ntfsvolume.h"

namespace Orvane14 {

// The progress interface that target fix-ups report through: it shows
// their progress in the task's own counters.
class MultiSparsaTaskImpl::CloneProgressSink : public ProgressSink {
 public:
  explicit CloneProgressSink(Ref<MultiSparsaTaskImpl> task) : task_(std::move(task)) {}

  void setTotal(u32 total) override { task_->sectorsToCopy_.store(total, std::memory_order_relaxed); }
  u32 total() override { return narrow(task_->sectorsToCopy_.load(std::memory_order_relaxed)); }
  void setDone(u32 done) override { task_->sectorsDone_.store(done, std::memory_order_relaxed); }
  u32 done() override { return narrow(task_->sectorsDone_.load(std::memory_order_relaxed)); }

 private:
  // All ones for a value that does not fit in 32 bits (all ones included).
  static u32 narrow(u64 v) noexcept { return v >= kAllOnes32 ? kAllOnes32 : static_cast<u32>(v); }

  Ref<MultiSparsaTaskImpl> task_;
};

bool MultiSparsaTaskImpl::resizeFileSystem(Ref<FileSystem> fs, Ref<Medium> medium, u64 start,
                                           u64 newSize, u32* done, u32* total) {
  if (!fs || !medium) return false;
  const s32 type = fs->fileSystemType();
  if (type == kFsExt2 || type == kFsExt3 || type == kFsExt4) {
    u64 volume = medium->volumeOffset() == kAllOnes64 ? 0 : medium->volumeOffset();
    if (start > kAllOnes64 - volume) return false;
    return resizeExtVolume(fs, newSize, done, total, medium->name(), start + volume);
  }
  return fs->resize(newSize, done, total);
}

namespace {

// An NTFS volume in a partition larger than itself keeps its backup boot
// sector in the partition's last sector; a copy that kept the volume's size
// left it where the source partition ended. False when it could not be
// written.
bool placeNtfsBackupBootSector(const Ref<BlockDev>& partition) {
  if (!ntfsmodel::ntfsBackupBootSectorMisplaced(partition)) return true;
  Ref<ntfsmodel::NtfsVolume> ntfs = ntfsmodel::openNtfsVolume(partition);
  if (!ntfs) return true;  // not a volume the engine can open: left as it is
  elog(kLogInfo)->print("NTFS backup boot sector to sector ").hex().print(partition->blockCount() - 1).endl();
  return ntfs->placeBackupBootSector();
}

}  // namespace

bool MultiSparsaTaskImpl::postProcessTarget(u32 target) {
  elog(kLogInfo)->print("postprocess target ").hex().print(target).endl();
  Ref<Medium> medium = targets_ ? targets_->get(target) : nullptr;
  if (!medium || !medium->device() || target >= targetDevices_.size()) return false;
  ResizeProgress& progress = resizeProgress_[target];
  bool ok = true;

  // The repair of a target area written through a provider that moved
  // file-system structures.
  auto fixup = [&](u64 start, const Ref<BlockDev>& window) {
    auto it = providers_.find({target, start});
    if (it == providers_.end()) return;
    Ref<TargetFixup> repair = refCast<TargetFixup>(it->second);
    if (!repair) return;  // a provider that moved nothing to repair
    if (!window || !repair->fixupTarget(window, Ref<ProgressSink>(new CloneProgressSink(Ref<MultiSparsaTaskImpl>(this))))) {
      elog(kLogError)->print("Fix-up failed on target ").hex().print(target).print(" at ").print(start).endl();
      addWriteErrors(target, 1);
      ok = false;
    }
  };
  // A volume that is not recognised, or already has the size, is left as it
  // is: there is nothing to resize, and no failure to count.
  auto resize = [&](const Ref<FileSystem>& fs, u64 start, u64 newSize) {
    if (!fs || fs->fileSystemType() < 0) return;
    // An NTFS volume can report the size while its boot sector still counts
    // the source partition's sectors, with the backup boot sector past the
    // new end: that volume must be cut to fit too.
    Ref<ntfsmodel::NtfsVolume> ntfs = refCast<ntfsmodel::NtfsVolume>(fs);
    const bool overflows = ntfs && ntfs->geometry() && ntfs->geometry()->totalSectors() >= newSize;
    if (fs->sizeSectors() == newSize && !overflows) return;
    // FAT12 keeps its size: its provider placed it, nothing grows it.
    if (fs->fileSystemType() == kFsFat12) return;
    if (!resizeFileSystem(fs, medium, start, newSize, &progress.done, &progress.total)) {
      elog(kLogError)->print("Resizing failed on target ").hex().print(target).print(" at ").print(start).endl();
      addWriteErrors(target, 1);
      ok = false;
    }
  };

  auto backup = [&](const Ref<BlockDev>& partition, u64 start) {
    if (partition && !placeNtfsBackupBootSector(partition)) {
      elog(kLogError)->print("The NTFS backup boot sector could not be written on target ").hex().print(target)
          .print(" at ").print(start).endl();
      addWriteErrors(target, 1);
      ok = false;
    }
  };

  if (medium->volumeOffset() == kAllOnes64) {
    Ref<BlockDev> device = medium->device();
    Ref<Disk> disk = Disk::create(device, String::create());
    if (!disk || disk->partitionCount() == 0) return true;
    Ref<PartMan> layout = target < targetLayouts_.size() ? targetLayouts_[target] : nullptr;
    for (u32 k = 0; k < disk->partitionCount(); ++k) {
      Ref<Partition> p = disk->partition(k);
      if (!p || !(p->isPrimary() || p->isLogical())) continue;
      const u64 start = p->startSector();
      const u64 count = p->blockCount();
      fixup(start, WindowBlockDev::create(device, true, start, count));
      u64 newSize = count;
      if (layout && areas_) {
        for (u32 j = 0; j < layout->partitionCount(); ++j) {
          u64 s = 0, n = 0;
          if (layout->partitionAt(j, &s, &n) && s == start) {
            newSize = n;
            break;
          }
        }
      }
      elog(kLogInfo)->print("Resizing partition #").hex().print(k).endl();
      elog(kLogInfo)->print("Start: ").hex().print(start).endl();
      elog(kLogInfo)->print("New size: ").hex().print(newSize).endl();
      resize(probeFileSystem(WindowBlockDev::create(device, true, start, newSize)), start, newSize);
      backup(WindowBlockDev::create(device, true, start, count), start);
    }
    return ok;
  }

  Ref<BlockDev> window = WindowBlockDev::create(targetDevices_[target], true, 0, kAllOnes64);
  if (!window) return false;
  u64 newSize = window->blockCount();
  fixup(0, window);
  // A chosen size larger than the volume keeps the volume's size.
  if (areas_ && areas_->count() == 1) {
    const AreaInfo area = areas_->get(0);
    if (target < area.targetSizes.count() && area.targetSizes.at(target) < newSize) {
      newSize = area.targetSizes.at(target);
    }
  }
  elog(kLogInfo)->print("Resizing volume").endl();
  elog(kLogInfo)->print("Start: ").hex().print(u64{0}).endl();
  elog(kLogInfo)->print("New size: ").hex().print(newSize).endl();
  resize(probeFileSystem(window), 0, newSize);
  backup(window, 0);
  return ok;
}

void MultiSparsaTaskImpl::postProcess() {
  elog(kLogInfo)->print("Postprocessing...").endl();
  if (!areas_ && providers_.empty()) {
    // Nothing was resized or moved: the file systems keep their sizes, and
    // only a volume target's NTFS backup boot sector may need its place at
    // the partition's end (the copy pass asks for post-processing then).
    for (u32 i = 0; i < targetDevices_.size(); ++i) {
      Ref<Medium> medium = targets_ ? targets_->get(i) : nullptr;
      if (!medium || medium->volumeOffset() == kAllOnes64 || !targetDevices_[i]) continue;
      if (reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed))) continue;
      if (!placeNtfsBackupBootSector(targetDevices_[i])) {
        elog(kLogError)->print("The NTFS backup boot sector could not be written on target ").hex().print(i).endl();
        addWriteErrors(i, 1);
      }
    }
    return;
  }
  const u32 count = targetCount();
  // Tables and file systems are written from here on; the worker flushes
  // every target once post-processing has ended.
  std::fill(flushPending_.begin(), flushPending_.end(), u8{1});
  resizeProgress_.assign(count, ResizeProgress{});
  commitFailed_.assign(count, 0);

  // Every new table is written before any file system is touched. A target
  // whose table could not be written keeps the source's partitions, which
  // must not be resized to the planned sizes.
  for (u32 i = 0; i < targetLayouts_.size(); ++i) {
    elog(kLogInfo)->print("committing partmgr").endl();
    const Ref<PartMan>& layout = targetLayouts_[i];
    if (!layout || layout->commit()) continue;
    elog(kLogError)->print("The partition table could not be written on target ").hex().print(i).endl();
    if (i < count) {
      addWriteErrors(i, 1);
      commitFailed_[i] = 1;
    }
  }

  struct Job {
    u32 target;
    Ref<RunOnce<bool, u32>> run;
  };
  std::vector<Job> jobs;
  for (u32 i = 0; i < count; ++i) {
    elog(kLogInfo)->print("Target...").hex().print(i).endl();
    if (reachedThreshold(counters_[i].writeErrors.load(std::memory_order_relaxed)) || commitFailed_[i]) {
      continue;
    }
    Ref<RunOnce<bool, u32>> run = RunOnce<bool, u32>::create(
        Ref<MultiSparsaTaskImpl>(this), &MultiSparsaTaskImpl::postProcessTarget, i);
    if (run) {
      jobs.push_back(Job{i, std::move(run)});
    } else {
      // No thread to be had: the target is still processed, on this one.
      postProcessTarget(i);
    }
  }

  // The resize keeps its target's progress words current; while waiting, the
  // worker shows them as the task's progress.
  auto show = [this](u32 target) {
    ResizeProgress& p = resizeProgress_[target];
    u32 total = std::atomic_ref<u32>(p.total).load(std::memory_order_relaxed);
    if (total == 0) return;
    sectorsToCopy_.store(total, std::memory_order_relaxed);
    sectorsDone_.store(std::atomic_ref<u32>(p.done).load(std::memory_order_relaxed), std::memory_order_relaxed);
  };
  for (u32 k = 0; k < jobs.size(); ++k) {
    elog(kLogInfo)->print("waiting for finish on ").hex().print(k).endl();
    Ref<Thd> thread = jobs[k].run->thread();
    while (!thread->wait(kPauseStepMs)) show(jobs[k].target);
    show(jobs[k].target);
  }
}

}  // namespace Orvane14
