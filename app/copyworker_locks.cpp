// The copy worker's volume checks and locks: which partition holds each
// volume, the checks of the places before anything is written, the locks of
// the source and the target volumes and their release, the wipe of the
// targets' first blocks and the device tuning of the drives.
#include "app/copyworker.h"

#include <algorithm>

#include "app/copyworker_detail.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/snapshotdisk.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"
#include "platform/blockdev/w32blockdevadmin2.h"

namespace Orvane14 {

using copyworker::kWholeDevice;
using copyworker::out;

namespace {

// Maps drive numbers 0 to 25 to 'A' to 'Z', so 2 gives 'C'. A null volume or a number outside that
// range gives '?', so a failure on a volume without a letter still adds a character to the failure
// strings, whose length lockVolumes tests.
char letterOf(const Ref<Drive>& volume) {
  s32 n = volume ? volume->w32GetWindowsDriveNr() : -1;
  return n >= 0 && n < 26 ? static_cast<char>('A' + n) : '?';
}

}  // namespace

// ---------------------------------------------------------------- volumes

bool hasProtectivePartition(const Ref<Drive>& drive) {
  // A null drive counts as having no protective entry. One matching entry anywhere in the table is
  // enough, whatever its position.
  if (!drive) return false;
  for (u32 i = 0; i < drive->partitionCount(); ++i) {
    Ref<DrivePartition> p = drive->partition(i);
    if (p && p->entry().type() == MbrLayout::kProtectiveType) return true;
  }
  return false;
}

// Translates a volume index into a physical drive and partition by comparing start blocks: a
// volume whose extent starts at block 2048, on a drive whose partitions start at 63 and 2048,
// yields partition 1. A partitionIndex other than -1 is refused at once. The outputs count only
// when the result is true, since both are also written when the drive has no index.
bool findVolumePartition(s32 volumeIndex, s32 partitionIndex, s32& driveIndex, s32& partition) {
  if (!isHostedOnWindows() || partitionIndex != -1 || volumeIndex < 0) return false;
  Ref<Drive> v = KivHW::drive(static_cast<u32>(volumeIndex));
  if (!v) return false;
  out()->print("type = ").print(v->description()).endl();
  // A dynamic volume, or one with several extents, cannot be expressed as one partition of one
  // drive, so it stays a volume.
  if (!v->isLogical() || v->isDynamic() || hasProtectivePartition(v) || v->extentCount() != 1) return false;
  Ref<Drive> p = v->physicalDrive();
  if (!p) return false;
  // The extent count of the drive object and the location reported for the device name must both
  // be one; otherwise no single start block exists to compare.
  Ref<TVector<VolumeExtent>> where = W32BlockDevAdmin2::create()->location(v->deviceName());
  if (!where || where->count() != 1) return false;
  u64 s = (*where)[0].start;
  for (u32 k = 0; k < p->partitionCount(); ++k) {
    Ref<DrivePartition> part = p->partition(k);
    // A synthetic partition is passed over even when its start matches.
    if (part && !part->isSynthetic() && part->startBlock() == s) {
      driveIndex = KivHW::indexOf(p);
      partition = static_cast<s32>(k);
      return driveIndex >= 0;
    }
  }
  return false;
}

// True for a volume with several extents, or with one that starts beyond block 0. A single extent
// at block 0 answers false, and checkVolumes then gives that volume the start kWholeDevice instead
// of 0.
bool volumeHasLocation(s32 driveIndex) {
  if (!isHostedOnWindows() || driveIndex < 0) return false;
  Ref<Drive> v = KivHW::drive(static_cast<u32>(driveIndex));
  if (!v) return false;
  out()->print("type = ").print(v->description()).endl();
  if (!v->isLogical()) return false;
  Ref<TVector<VolumeExtent>> where = W32BlockDevAdmin2::create()->location(v->deviceName());
  if (!where || where->count() == 0) return false;
  return where->count() > 1 || (*where)[0].start != 0;
}

// Rewrites the resolved indexes in place: a volume that matches a partition becomes its physical
// drive plus partition number, and its letter is kept apart for the locks. It needs freshly
// resolved indexes, because the letters are reset first and an index already converted no longer
// leads back to its volume. It must come before lockVolumes, which works from the letters and
// drives set here.
void CopyWorker::checkVolumes() {
  usesShadowCopy_ = targetsLocked_ = sourcesLocked_ = false;
  const u32 n = static_cast<u32>(targetDrives_.size());
  targetLetters_.assign(n, -1);
  targetStarts_.assign(n, kWholeDevice);
  // Unlike the assigns above, resize keeps partition numbers already resolved and fills just the
  // added entries with -1, which marks a target named as a volume or whole drive.
  targetPartitions_.resize(n, -1);
  if (sourceKind_ == static_cast<s32>(kKindImage)) sourceImageName_ = configuration_->getStr(optSrcImageName);
  if (targetKind_ == static_cast<s32>(kKindImage)) targetImageName_ = configuration_->getStr(optDstImageName);
  sourceLetter_ = -1;
  out()->print("src volume check").endl();
  out()->print("_srcDrive = ").print(sourceDriveIndex_).endl();
  out()->print("srcPartition = ").print(sourcePartition_).endl();

  // A missing drive or partition, or a negative index, gives kWholeDevice instead of an error.
  auto partitionStart = [](s32 driveIndex, s32 part) -> u64 {
    Ref<Drive> d = driveIndex < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(driveIndex));
    Ref<DrivePartition> p = d && part >= 0 ? d->partition(static_cast<u32>(part)) : Ref<DrivePartition>();
    return p ? p->startBlock() : kWholeDevice;
  };
  const bool hosted = isHostedOnWindows();
  if (hosted) {
    // Partition kind with partition -1 means the source was named as a volume, the one case that
    // can be converted.
    if (sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ == -1) {
      s32 d = -1, p = -1;
      if (findVolumePartition(sourceDriveIndex_, -1, d, p)) {
        Ref<Drive> v = KivHW::drive(static_cast<u32>(sourceDriveIndex_));
        // The letter is read before sourceDriveIndex_ is overwritten; afterwards that index names
        // the physical drive, which has no volume letter to give.
        sourceLetter_ = v ? v->w32GetWindowsDriveNr() : -1;
        out()->print("src volume convertable, old letter = ").print(sourceLetter_).endl();
        out()->print("src partition, drive = ").print(d).print(", partition = ").print(p).endl();
        sourceDriveIndex_ = d;
        sourcePartition_ = p;
      } else {
        out()->print("src volume not convertable").endl();
      }
    } else if (sourceKind_ == static_cast<s32>(kKindPartition)) {
      out()->print("src findVolume not found").endl();
    }
    out()->print("srcPartitionAsLetter = ").print(sourceLetter_).endl();
    // This tests the partition number after the conversion, so a converted volume takes the start
    // of its partition. A volume that stayed a volume gets 0 or kWholeDevice, as volumeHasLocation
    // decides.
    if (sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ != -1)
      sourceStart_ = partitionStart(sourceDriveIndex_, sourcePartition_);
    else if (sourceKind_ == static_cast<s32>(kKindPartition))
      sourceStart_ = volumeHasLocation(sourceDriveIndex_) ? 0 : kWholeDevice;
    else
      sourceStart_ = kWholeDevice;
    out()->print("dst volume check").endl();
    // Targets are converted one by one, so the lists may end up mixing physical drives with
    // partitions and plain volumes. The lists are parallel, and index i must mean the same target
    // in all of them.
    for (u32 i = 0; i < n; ++i) {
      if (targetKind_ == static_cast<s32>(kKindPartition) && targetPartitions_[i] == -1) {
        s32 d = -1, p = -1;
        s32 volumeIndex = targetDrives_[i];
        if (findVolumePartition(volumeIndex, -1, d, p)) {
          Ref<Drive> v = KivHW::drive(static_cast<u32>(volumeIndex));
          targetLetters_[i] = v ? v->w32GetWindowsDriveNr() : -1;
          out()->print("dst volume convertable, old letter = ").print(targetLetters_[i]).endl();
          out()->print("dst partition, drive = ").print(d).print(", partition = ").print(p).endl();
          targetDrives_[i] = d;
          targetPartitions_[i] = p;
        } else {
          out()->print("dst volume not convertable").endl();
        }
      } else if (targetKind_ == static_cast<s32>(kKindPartition)) {
        out()->print("dst findVolume not found").endl();
      }
      if (targetKind_ == static_cast<s32>(kKindPartition) && targetPartitions_[i] != -1)
        targetStarts_[i] = partitionStart(targetDrives_[i], targetPartitions_[i]);
      else if (targetKind_ == static_cast<s32>(kKindPartition))
        targetStarts_[i] = volumeHasLocation(targetDrives_[i]) ? 0 : kWholeDevice;
    }
  } else {
    // Off Windows no volume is converted. Image kinds take a partition start here too, unlike in
    // the hosted branch, where an image source or target keeps kWholeDevice.
    sourceStart_ = (sourceKind_ == static_cast<s32>(kKindPartition) || sourceKind_ == static_cast<s32>(kKindImage))
                       ? partitionStart(sourceDriveIndex_, sourcePartition_)
                       : kWholeDevice;
    for (u32 i = 0; i < n; ++i) {
      if (targetKind_ == static_cast<s32>(kKindPartition) || targetKind_ == static_cast<s32>(kKindImage))
        targetStarts_[i] = partitionStart(targetDrives_[i], targetPartitions_[i]);
    }
  }
  // The drive objects are looked up after the conversion, so a converted volume is represented by
  // its physical drive. A negative index leaves a null entry, which keeps targets_ in step with
  // targetDrives_.
  sourceDrive_ = sourceDriveIndex_ < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(sourceDriveIndex_));
  targets_.clear();
  for (s32 d : targetDrives_) targets_.push_back(d < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(d)));
  targetSizes_.assign(n, 0);
  // targetSize reads targets_ and targetPartitions_, so the sizes can be computed only once both
  // are final.
  for (u32 i = 0; i < n; ++i) targetSizes_[i] = targetSize(i);
  out()->print("srcPartitionAsLetter = ").print(sourceLetter_).endl();
}

// Size in blocks: the partition's for a partition target, otherwise that of the whole drive or
// volume. An index out of range, a null target or a missing partition gives 0.
u64 CopyWorker::targetSize(u32 i) {
  if (i >= targets_.size() || !targets_[i]) return 0;
  if (targetKind_ == static_cast<s32>(kKindPartition) && targetPartitions_[i] != -1) {
    Ref<DrivePartition> p = targets_[i]->partition(static_cast<u32>(targetPartitions_[i]));
    return p ? p->blockCount() : 0;
  }
  return targets_[i]->blockCount();
}

// Without a configuration there are no options to judge, and the answer is kNone.
PlaceRefusal CopyWorker::checkPlaces() {
  if (!configuration_) return PlaceRefusal::kNone;
  const Configuration& c = *configuration_;
  CopyPlaces places;
  places.sourceKind = static_cast<u32>(sourceKind_);
  places.targetKind = static_cast<u32>(targetKind_);
  places.source = sourceDriveIndex_ < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(sourceDriveIndex_));
  places.sourcePartition = sourcePartition_;
  for (s32 d : targetDrives_) places.targets.push_back(d < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(d)));
  places.targetPartitions = targetPartitions_;
  // A resize counts as copying used blocks only, even when optSparsa is off.
  places.usedOnly = c.optionGet(optSparsa) != 0 || resizeFlag_;
  // Any one of a resize flag, a resize plan, an alignment or a defragmentation marks the layout as
  // rearranged.
  places.rearranged = resizeFlag_ || resizePlan_ || c.optionGet(optAlignment) != 0 || c.optionGet(optDoDefrag) != 0;
  places.betweenPartitions = c.optionGet(optInterpartitions) != 0;
  return checkCopyPlaces(places);
}

// Chooses between partition and drive by the same test as targetSize. The result is null for a
// missing target, so callers must check it.
Ref<BlockDev> CopyWorker::targetDevice(u32 i) {
  if (i >= targets_.size() || !targets_[i]) return nullptr;
  if (targetKind_ == static_cast<s32>(kKindPartition) && targetPartitions_[i] != -1)
    return targets_[i]->partition(static_cast<u32>(targetPartitions_[i]));
  return targets_[i];
}

// Lists the logical volumes with an extent on the given physical drive. For a whole-drive copy, or
// with letter -1, it takes every such volume; otherwise it keeps the one whose letter matches, so
// letter 3 selects D: if D: lies on this drive.
std::vector<Ref<Drive>> CopyWorker::dependentVolumes(const Ref<Drive>& physical, s32 kind, s32 letter) {
  std::vector<Ref<Drive>> found;
  if (!physical) return found;
  const s32 nr = physical->w32GetWindowsDriveNr();
  for (u32 i = 0; i < KivHW::logicalCount(); ++i) {
    Ref<Drive> v = KivHW::logicalDrive(i);
    if (!v || !v->isLogical()) continue;
    if (!(kind == static_cast<s32>(kKindDrive) || letter == -1 || v->w32GetWindowsDriveNr() == letter)) continue;
    for (u32 e = 0; e < v->extentCount(); ++e) {
      if (v->extent(e) == nr) {
        found.push_back(v);
        // Stopping at the first hit lists a volume once, even if two of its extents lie on this
        // drive.
        break;
      }
    }
  }
  return found;
}

// Stores the flags for lockVolumes, so it must be called first. With both off, lockVolumes takes
// no lock and still reports success.
void CopyWorker::setLockChecks(bool checkRead, bool checkWrite) {
  checkReadLock_ = checkRead;
  checkWriteLock_ = checkWrite;
}

// These four answers describe the last lockVolumes run.
bool CopyWorker::locksOk() { return locksOk_; }
bool CopyWorker::usesShadowCopy() { return usesShadowCopy_; }
Ref<String> CopyWorker::writeLockFailures() { return writeLockFailures_; }
Ref<String> CopyWorker::readLockFailures() { return readLockFailures_; }

// Returns nothing: a failure shows up as a letter added to writeLockFailures_, which lockVolumes
// examines after it has tried the targets. The volume must not be null.
void CopyWorker::lockTargetVolume(const Ref<Drive>& volume) {
  out()->print("Lock Volume = ").print(letterOf(volume)).endl();
  // A volume the user has mounted is left alone: unmounting it behind the
  // user's back would pull a file system out from under its programs.
  Ref<String> mount = volume->mountPoint();
  if (mount && mount->length()) {
    out()->print("Volume is mounted at ").print(mount).print(", not dismounted").endl();
    mountedTargets_.push_back(mount->str());
    writeLockFailures_ = writeLockFailures_->concat(std::string(1, letterOf(volume)));
    out()->print("Write Lock failed").endl();
    return;
  }
  if (!volume->lock()) {
    writeLockFailures_ = writeLockFailures_->concat(std::string(1, letterOf(volume)));
    out()->print("Write Lock failed").endl();
  }
}

// Unlike lockTargetVolume it reports failure by its result, because a physical drive has no letter
// for writeLockFailures_. The caller must turn false into a refusal.
bool CopyWorker::lockTargetDrive(const Ref<Drive>& drive) {
  Ref<String> mount = drive->mountPoint();
  if (mount && mount->length()) {
    out()->print("Target drive is mounted at ").print(mount).print(", not dismounted").endl();
    // A path already noted is not listed twice.
    if (std::find(mountedTargets_.begin(), mountedTargets_.end(), mount->str()) == mountedTargets_.end())
      mountedTargets_.push_back(mount->str());
    return false;
  }
  if (!drive->lock()) {
    Ref<String> name = drive->deviceName();
    out()->print("Drive Lock failed = ").print(name).endl();
    lockedElsewhere_.push_back(nameForUser(drive)->str());
    return false;
  }
  // releaseVolumes unlocks exactly the drives in this list, so a drive that could not be locked
  // must never enter it.
  lockedTargetDrives_.push_back(drive);
  return true;
}

// Locks the targets before the source, so a target that refuses ends the attempt before the source
// is touched. A failed attempt keeps the locks it already took; releaseVolumes gives them back.
void CopyWorker::lockVolumes() {
  const bool notUsable = configuration_->optionGet(optVolumesUsable) == 0;
  const bool vss = configuration_->optionGet(optVss) != 0;
  out()->print("srcPartitionAsLetter = ").print(sourceLetter_).endl();
  // The failure strings and lists start empty, so they describe this attempt alone.
  writeLockFailures_ = String::create();
  readLockFailures_ = String::create();
  mountedTargets_.clear();
  lockedElsewhere_.clear();
  // Keeps the resolved source at hand, since sourceDrive_ may be replaced by a shadow copy below.
  Ref<Drive> s = sourceDrive_;
  if (checkWriteLock_) {
    out()->print("make write lock for destination drives").endl();
    bool drivesOk = true;
    for (u32 i = 0; i < targetDrives_.size(); ++i) {
      Ref<Drive> t = targetDrives_[i] < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(targetDrives_[i]));
      if (!t) {
        // A missing target fails the check, yet the loop goes on, so that one attempt collects the
        // failures of the remaining targets too.
        drivesOk = false;
        continue;
      }
      // A target is still logical here when checkVolumes could not convert it to a partition; it
      // is then locked directly.
      if (t->isLogical()) {
        lockTargetVolume(t);
        continue;
      }
      // For a converted volume the saved letter narrows this to that volume. A target named by
      // partition number has letter -1, so all volumes on its drive are locked.
      std::vector<Ref<Drive>> volumes = dependentVolumes(t, targetKind_, targetLetters_[i]);
      if (targetKind_ != static_cast<s32>(kKindDrive)) {
        for (const Ref<Drive>& v : volumes) lockTargetVolume(v);
        continue;
      }
      // A whole-drive target is held itself, so that no other program
      // writes it while the copy runs (and none that holds it is ignored);
      // that hold covers its volumes, which are only checked for mounts.
      bool mounted = false;
      // lockTargetVolume is called here just to record the mount point and letter: with a mount
      // point present it returns before locking.
      for (const Ref<Drive>& v : volumes) {
        Ref<String> mount = v->mountPoint();
        if (mount && mount->length()) {
          lockTargetVolume(v);
          mounted = true;
        }
      }
      // A mounted volume short-circuits the test, so the drive itself is not locked in that case.
      if (mounted || !lockTargetDrive(t)) drivesOk = false;
    }
    // The three tests are needed together: a missing drive, or one held by another program, adds
    // no letter and shows up in drivesOk alone.
    if (writeLockFailures_->length() || !drivesOk || !mountedTargets_.empty()) {
      locksOk_ = false;
      return;
    }
    targetsLocked_ = true;
  }
  if (checkReadLock_) {
    out()->print("make read lock for source drives").endl();
    if (s && s->isLogical()) {
      out()->print("Lock Logical Drive").endl();
      // With optVolumesUsable and optVss both set, the snapshot comes first and the lock is the
      // fallback. In the other cases the lock comes first, and a snapshot is tried only if it
      // fails and optVss is set.
      if (!notUsable && vss) {
        Ref<Drive> shadow = SnapshotVolume::create(s);
        if (shadow) {
          sourceDrive_ = shadow;
          usesShadowCopy_ = true;
        } else if (!s->lock()) {
          readLockFailures_ = readLockFailures_->concat(std::string(1, letterOf(s)));
        }
      } else if (!s->lock()) {
        Ref<Drive> shadow = vss ? SnapshotVolume::create(s) : Ref<Drive>();
        if (shadow) {
          sourceDrive_ = shadow;
          usesShadowCopy_ = true;
        } else {
          readLockFailures_ = readLockFailures_->concat(std::string(1, letterOf(s)));
        }
      }
    } else if (s) {
      out()->print("Lock Physical Drive/Partition").endl();
      // A source partition that came from a volume limits the snapshot to that letter; -1 sets no
      // such limit.
      const s32 filter =
          sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ != -1 ? sourceLetter_ : -1;
      // Tries all dependent volumes instead of stopping at the first failure, so the failure
      // string names every one that stayed unlocked. Success is judged by isLocked, not by the
      // result of lock.
      auto lockDependents = [&] {
        bool failed = false;
        for (const Ref<Drive>& v : dependentVolumes(s, sourceKind_, sourceLetter_)) {
          v->lock();
          out()->print("dep Volume letter = ").print(letterOf(v)).endl();
          out()->print("dep Volume locked = ").print(v->isLocked()).endl();
          if (!v->isLocked()) {
            readLockFailures_ = readLockFailures_->concat(std::string(1, letterOf(v)));
            failed = true;
          }
        }
        return failed;
      };
      Ref<Drive> shadow;
      if (!notUsable && vss) shadow = SnapshotDisk::create(s, filter);
      if (shadow) {
        sourceDrive_ = shadow;
        usesShadowCopy_ = true;
      } else {
        // The order of the two operands matters: lockDependents must run even when optVss is off,
        // because it takes the locks. Swapped, a run without snapshots would lock nothing.
        if (lockDependents() && vss) {
          shadow = SnapshotDisk::create(s, filter);
          if (shadow) {
            sourceDrive_ = shadow;
            usesShadowCopy_ = true;
            // The snapshot replaces the locks that failed, so their letters must go; otherwise the
            // test below would still refuse the copy.
            readLockFailures_ = String::create();
          }
        }
      }
    }
    if (readLockFailures_->length()) {
      locksOk_ = false;
      return;
    }
    sourcesLocked_ = true;
  }
  // Reached once every requested check has passed, and also when none was requested.
  locksOk_ = true;
}

// Commits block 0 of the targets first, while the locks still stand, then unlocks the source, the
// target volumes and the target drives. The result speaks of the commits alone; unlocking does not
// affect it.
bool CopyWorker::releaseVolumes() {
  bool committed = true;
  const bool hosted = isHostedOnWindows();
  auto driveOf = [](s32 index) { return index < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(index)); };
  // A held block 0 that a copy wrote reaches the disk only after its copy
  // pass ran to its end: the table of an interrupted copy would name
  // partitions whose data never arrived. What the worker's own clean-up
  // wrote there (a wipe, a mark) is committed as ever.
  const bool copied = !(task_ && taskStarted_) || task_->copyPassDone();
  if (targetKind_ != static_cast<s32>(kKindImage)) {
    for (u32 i = 0; i < targetDrives_.size(); ++i) {
      Ref<Drive> t = driveOf(targetDrives_[i]);
      if (!t) continue;
      // The held block stays uncommitted, but the system is still asked to look at the drive
      // again.
      if (hosted && !copied) {
        if (t->hasHeldBlock()) out()->print("Block 0 of ").print(nameForUser(t)).print(" not written: the copy did not end").endl();
        t->requestUpdate();
      } else if (hosted) {
        out()->print("Disk Update for win drive ").print(t->w32GetWindowsDriveNr()).endl();
        // A failed commit is remembered and the loop continues, so the other targets still get
        // their block 0 and the unlocking below still happens.
        if (!t->commitFirstBlock()) {
          // The table the copy wrote never reached the disk: the copy is
          // not whole, whatever the counters say.
          out()->print("ERROR: block 0 not written to ").print(nameForUser(t)).endl();
          committed = false;
        }
        t->requestUpdate();
      }
    }
  }
  if (sourceKind_ != static_cast<s32>(kKindImage) && sourceDrive_) {
    if (sourceDrive_->isLogical()) {
      sourceDrive_->unlock();
      out()->print("UNLOCK for win log drive ").print(sourceDrive_->w32GetWindowsDriveNr()).endl();
    } else {
      for (const Ref<Drive>& v : dependentVolumes(sourceDrive_, sourceKind_, sourceLetter_)) {
        v->unlock();
        out()->print("UNLOCK for win log drive ").print(v->w32GetWindowsDriveNr()).endl();
      }
    }
  }
  if (targetKind_ != static_cast<s32>(kKindImage)) {
    for (u32 i = 0; i < targetDrives_.size(); ++i) {
      Ref<Drive> t = driveOf(targetDrives_[i]);
      if (!t) continue;
      // Finds the volumes with the same kind and letter that lockVolumes used, so these members
      // must not change between the two calls.
      std::vector<Ref<Drive>> vols = t->isLogical() ? std::vector<Ref<Drive>>{t}
                                                    : dependentVolumes(t, targetKind_, targetLetters_[i]);
      for (const Ref<Drive>& v : vols) {
        if (!v->isLocked()) continue;  // never dismount what this copy did not hold
        v->unlock();
        out()->print("UNLOCK for win log drive ").print(v->w32GetWindowsDriveNr()).endl();
      }
    }
    // The drives are unlocked after their volumes. Emptying the list keeps a second call from
    // unlocking them again.
    for (const Ref<Drive>& d : lockedTargetDrives_) d->unlock();
    lockedTargetDrives_.clear();
    // A second update request follows for physical drives, now that the holds on them are gone.
    for (u32 i = 0; i < targetDrives_.size(); ++i) {
      Ref<Drive> t = driveOf(targetDrives_[i]);
      if (!t || t->isLogical()) continue;
      out()->print("UPDATE for win log drive ").print(t->w32GetWindowsDriveNr()).endl();
      t->requestUpdate();
    }
  }
  // A last sweep over all logical volumes just logs locks that remain, including those on drives
  // outside this copy; it changes neither them nor the result.
  for (u32 i = 0; i < KivHW::logicalCount(); ++i) {
    Ref<Drive> v = KivHW::logicalDrive(i);
    if (v && v->isLocked()) out()->print("Error Drive still locked = ").print(v->w32GetWindowsDriveNr()).endl();
  }
  return committed;
}

bool CopyWorker::targetsTakeWrites() {
  if (targetKind_ == static_cast<s32>(kKindImage)) return true;
  // A refusal leaves every target as it was: before the first byte of the
  // copy (or of the wipe) goes anywhere, the first block that the copy
  // writes on each target is written back with its own bytes, on the
  // medium itself (a drive object only holds a write of block 0 until it
  // is committed). A block that cannot be read holds nothing to keep and
  // cannot be proved this way; the copy writes it as it comes.
  for (u32 i = 0; i < targets_.size(); ++i) {
    const Ref<Drive>& t = targets_[i];
    Ref<BlockDev> medium = t ? t->device() : nullptr;
    // A target without a medium, or with a block size of 0, is refused here instead of being
    // skipped.
    if (!medium || medium->blockSize() == 0) return failWrites(i);
    // Block numbers here count from the start of the medium, so a partition target is probed at
    // its own first block and a target without a start at block 0.
    u64 first = i < targetStarts_.size() && targetStarts_[i] != kAllOnes64 ? targetStarts_[i] : 0;
    // With a target area, the start is counted from the partition: a partition at 2048 with an
    // area start of 100 is probed at block 2148. For a target that is not a partition the area
    // counts from block 0.
    if (targetArea_) {
      Ref<DrivePartition> p = refCast<DrivePartition>(targetDevice(i));
      first = p ? p->startBlock() : 0;
      // Comparing against the room left avoids the addition itself wrapping round to a low block,
      // which would probe the wrong place.
      if (targetAreaStart_ > kAllOnes64 - first) return failWrites(i);
      first += targetAreaStart_;
    }
    std::vector<u8> block(medium->blockSize(), 0);
    if (medium->read(first, 1, block.data()) != 1) continue;
    if (medium->write(first, 1, block.data()) != 1) return failWrites(i);
  }
  return true;
}

// Always returns false, so that a caller can refuse and leave in one statement. The message is a
// temporary string, valid just for the duration of the refuse call.
bool CopyWorker::failWrites(u32 target) {
  // Targets are named as the engine's refusals name them: by their place
  // in the list of targets, from 1.
  refuse(("target " + std::to_string(target + 1) + " does not take writes").c_str());
  return false;
}

bool CopyWorker::wipeFirstBlocks() {
  // Partition and image targets keep block 0: the wipe is meant for whole drives on Windows, and
  // the other cases count as success.
  if (!isHostedOnWindows() || targetKind_ != static_cast<s32>(kKindDrive)) return true;
  // Every target took its own block 0 back (targetsTakeWrites), yet a
  // wipe can still fail. Each block 0 is kept as it was read, and a
  // failure puts the ones already cleared back, so that a refusal leaves
  // every target as it was. A block 0 that cannot be read has nothing to
  // put back: such targets are cleared first, before any other is.
  struct Wipe {
    // Index into targetDrives_, counted from 0. It is stored because the list is reordered below,
    // and messages must still name the right target.
    u32 target;
    Ref<Drive> drive;
    std::vector<u8> original;  // empty when block 0 could not be read
  };
  std::vector<Wipe> wipes;
  for (u32 i = 0; i < targetDrives_.size(); ++i) {
    Ref<Drive> t = targetDrives_[i] < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(targetDrives_[i]));
    if (!t) continue;
    Wipe w{i, t, {}};
    Ref<BlockDev> medium = t->device();
    if (medium && medium->blockSize() != 0) {
      w.original.assign(medium->blockSize(), 0);
      // An emptied buffer is the mark for an unreadable block 0, tested by the reordering and by
      // the undo loop.
      if (medium->read(0, 1, w.original.data()) != 1) w.original.clear();
    }
    wipes.push_back(std::move(w));
  }
  // With targets 0, 1 and 2 and an unreadable block on 1, the order becomes 1, 0, 2. If clearing 1
  // then fails, nothing that could be lost has been cleared yet.
  std::stable_partition(wipes.begin(), wipes.end(), [](const Wipe& w) { return w.original.empty(); });
  for (size_t k = 0; k < wipes.size(); ++k) {
    const Ref<Drive>& t = wipes[k].drive;
    std::vector<u8> zeros(t->blockSize(), 0);
    bool ok = t->write(0, 1, zeros.data()) == 1;
    // commitFirstBlock stands first so that it runs even after a failed write; ok stays false in
    // that case.
    ok = t->commitFirstBlock() && ok;
    t->requestUpdate();
    if (ok) continue;
    // Goes through the targets cleared before this one. One that cannot be put back is logged, and
    // the loop goes on to restore the others.
    for (size_t j = 0; j < k; ++j) {
      const Wipe& done = wipes[j];
      if (done.original.empty()) continue;
      // The write alone leaves block 0 held in the drive object; the commit is what takes it to
      // the medium, so both must succeed.
      const bool back = done.drive->write(0, 1, done.original.data()) == 1 && done.drive->commitFirstBlock();
      done.drive->requestUpdate();
      if (!back) out()->print("ERROR: block 0 of target ").print(done.target + 1).print(" cannot be put back").endl();
    }
    return failWipe(wipes[k].target);
  }
  return true;
}

// Works like failWrites: it records the reason and returns false for the caller to pass on. Index
// 0 is reported as target 1.
bool CopyWorker::failWipe(u32 target) {
  refuse(("block 0 of target " + std::to_string(target + 1) + " cannot be cleared").c_str());
  return false;
}

// Does nothing on Windows. Elsewhere it copies on/off options into the flag words of the source
// and target drives; null drives are skipped.
void CopyWorker::applyDeviceTuning(Ref<Drive> source) {
  if (isHostedOnWindows()) return;
  struct Pair {
    u32 src, dst, bit;
  };
  // Each row ties a source option and a target option to the one flag bit they control, so a
  // further option needs just another row.
  static constexpr Pair kPairs[] = {
      {optSrcIrq, optDstIrq, 0x1},
      {optSrcDma, optDstDma, 0x2},
      {optSrcReadAhead, optDstReadAhead, 0x4},
      {optSrcWriteCache, optDstWriteCache, 0x8},
      {optSrcMultiSectorPio, optDstMultiSectorPio, 0x200},
      {optSrcSingleSectorPio, optDstSingleSectorPio, 0x100},
      {optSrcCooldown, optDstCooldown, 0x1000000},
  };
  // Changes one bit and keeps the rest: flags 0x5 with bit 0x4 switched off become 0x1.
  auto apply = [](const Ref<Drive>& d, bool on, u32 bit) {
    if (!d) return;
    u32 f = d->flags();
    d->setFlags(on ? (f | bit) : (f & ~bit));
  };
  // Within a row the source is set before the targets, so if one drive object serves as both, the
  // target's option decides.
  for (const Pair& p : kPairs) {
    apply(source, configuration_->optionGet(p.src) != 0, p.bit);
    for (const Ref<Drive>& t : targets_) apply(t, configuration_->optionGet(p.dst) != 0, p.bit);
  }
}

}  // namespace Orvane14
