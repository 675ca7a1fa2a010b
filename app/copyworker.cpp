#include "app/copyworker.h"

#include <algorithm>
#include <set>

#include "app/blockrange.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/mbrhelperworker.h"
#include "app/snapshotdisk.h"
#include "app/texttable.h"
#include "bootrepair/mbrhelper.h"
#include "engine/clone/multisparsatask.h"
#include "engine/fs/copysource.h"
#include "engine/fs/filesystem.h"
#include "engine/io/blockviews.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"
#include "platform/blockdev/partition_table.h"
#include "imaging/backupsettings.h"
#include "imaging/imagingcopytask.h"
#include "imaging/restoretask.h"
#include "platform/blockdev/device_registry.h"
#include "platform/win32/w32blockdevadmin2.h"
#include "platform/core/memory.h"
#include "platform/core/sys.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

constexpr u64 kWholeDevice = ~0ull;
constexpr u32 kCloneBufferBytes = 0x80000;
constexpr u32 kAlignmentBytes = 0x100000;
constexpr u32 kImageCacheShared = 0x80000;
constexpr u32 kImageCacheSingle = 0x200000;

Ref<CharPrinter> out() { return StdIO::stdOutPrinter(); }

u32 hostTick() { return Sys::info(Sys::kTick); }
u32 hostTicksPerSecond() { return Sys::info(Sys::kTicksPerSecond); }

char letterOf(const Ref<Drive>& volume) {
  s32 n = volume ? volume->w32GetWindowsDriveNr() : -1;
  return n >= 0 && n < 26 ? static_cast<char>('A' + n) : '?';
}

// x * y / z without overflow of the product (z > 0).
u64 mulDiv(u64 x, u64 y, u64 z) {
  __extension__ using Wide = unsigned __int128;
  return static_cast<u64>(static_cast<Wide>(x) * y / z);
}

bool isSet(const Configuration& c, u32 id) { return c.optionGet(id) != 0; }

// The base directory as path components ("a/b" is two levels).
Ref<FileNameSet> extended(Ref<FileNameSet> path, const Ref<String>& directory) {
  if (!path || !directory) return path;
  std::string_view rest = directory->view();
  while (path && !rest.empty()) {
    const size_t cut = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, cut);
    if (!part.empty()) path = path->append(String::create(part));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return path;
}

// The images of the base directory on a volume: hosted, the Windows file
// system of the drive's letter, or the file system of the partition the
// letter names; on the boot system, the file system of the partition. An
// empty list when nothing can be listed.
Ref<ImageDescriptorList> imagesOn(const Ref<Drive>& drive, s32 partition, const Ref<String>& baseDirectory) {
  if (!drive) return nullptr;
  if (isHostedOnWindows()) {
    const s32 letter = drive->w32GetWindowsDriveNr();
    if (letter < 0) return nullptr;
    Ref<ImageEnumerator> e = isPartitionPlace(drive) ? ImagingCopyTask::enumerateImages(Medium::createWhole(drive))
                                                     : ImagingCopyTask::enumerateImagesW32(static_cast<u32>(letter));
    Ref<FileNameSet> root = e ? extended(e->rootPath(), baseDirectory) : nullptr;
    return root ? e->list(root) : nullptr;
  }
  Ref<BlockDev> device = drive;
  if (partition >= 0) device = drive->partition(static_cast<u32>(partition));
  return device ? ImagingCopyTask::listImages(Medium::createWhole(device)) : nullptr;
}

// With `imagesOnly`, a folder without an image header does not count: an
// image that a run left unfinished is the image claim's to judge (it clears
// one that no run is making any more).
bool listsName(const Ref<ImageDescriptorList>& list, const Ref<String>& name, bool orWithExtension,
               bool imagesOnly = false) {
  if (!list || !name) return false;
  const std::string withImg = name->str() + ".img";
  for (u32 i = 0; i < list->count(); ++i) {
    Ref<ImageDescriptor> d = list->get(i);
    Ref<String> n = d ? d->name() : nullptr;
    if (!n) continue;
    if (imagesOnly && (d->kind() == ImageDescriptor::kDirectory || d->kind() == ImageDescriptor::kOtherEntry)) continue;
    if (n->equalsIgnoreCase(name->view()) || (orWithExtension && n->equalsIgnoreCase(withImg))) return true;
  }
  return false;
}

}  // namespace

Ref<CopyWorker> CopyWorker::create() { return Ref<CopyWorker>(new CopyWorker()); }

CopyWorker::~CopyWorker() = default;

u32 CopyWorker::nowTick() const { return clock_.tick ? clock_.tick() : hostTick(); }
u32 CopyWorker::ticksPerSecond() const {
  u32 t = clock_.ticksPerSecond ? clock_.ticksPerSecond() : hostTicksPerSecond();
  return t ? t : 1000;
}

// ---------------------------------------------------------------- resolution

bool CopyWorker::resolveSource() {
  copySource_ = nullptr;
  const Configuration& c = *configuration_;
  sourceKind_ = static_cast<s32>(c.optionGet(optSrcType));
  sourcePartition_ = c.isDefined(optSrcPartNr) ? static_cast<s32>(c.optionGet(optSrcPartNr)) : -1;
  if (c.isDefined(optSrcPhysDriveNr)) {
    sourceDriveIndex_ = KivHW::findPhysDriveW32(static_cast<u32>(c.optionGet(optSrcPhysDriveNr)));
    out()->print("phys src drive = ").print(sourceDriveIndex_).endl();
    if (sourceDriveIndex_ == -1) return false;
  } else if (c.isDefined(optSrcLetter)) {
    Ref<String> s = c.getStr(optSrcLetter);
    char ch = s && s->length() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s->str()[0]))) : 0;
    if (ch >= 'A' && ch <= 'Z') {
      sourceDriveIndex_ = KivHW::findLetterW32(static_cast<u32>(ch - 'A'));
      sourcePartition_ = -1;
    }
  } else if (c.isDefined(optSrcDriveNr)) {
    sourceDriveIndex_ = static_cast<s32>(c.optionGet(optSrcDriveNr));
  } else {
    return false;
  }
  sourceDrive_ = sourceDriveIndex_ < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(sourceDriveIndex_));
  return static_cast<bool>(sourceDrive_);
}

bool CopyWorker::resolveTargets() {
  const Configuration& c = *configuration_;
  targetKind_ = static_cast<s32>(c.optionGet(optDstType));
  resolvedTargetsOk_ = false;
  if (c.isDefined(optDstPhysDriveNr)) {
    targetDrives_.clear();
    targetPartitions_.clear();
    Ref<NumList> list = c.getNumList(optDstPhysDriveNr);
    for (u32 i = 0; list && i < list->count(); ++i) {
      s32 d = KivHW::findPhysDriveW32(static_cast<u32>(list->get(i)));
      if (d == -1) return false;
      out()->print("phys dst drive = ").print(d).endl();
      targetPartitions_.push_back(-1);
      targetDrives_.push_back(d);
    }
  } else if (c.isDefined(optDstLetter)) {
    targetDrives_.clear();
    targetPartitions_.clear();
    s32 index = -1;
    Ref<StrList> list = c.getStrList(optDstLetter);
    for (u32 i = 0; list && i < list->count(); ++i) {
      Ref<String> s = list->get(i);
      char ch = s && s->length() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s->str()[0]))) : 0;
      if (ch >= 'A' && ch <= 'Z') {
        index = KivHW::findLetterW32(static_cast<u32>(ch - 'A'));
        if (index == -1) return false;
      }
      targetPartitions_.push_back(-1);
      targetDrives_.push_back(index);
    }
  } else if (c.isDefined(optDstDriveNr)) {
    targetDrives_.clear();
    targetPartitions_.clear();
    Ref<NumList> drives = c.getNumList(optDstDriveNr);
    Ref<NumList> parts = c.getNumList(optDstPartNr);
    for (u32 i = 0; drives && i < drives->count(); ++i) targetDrives_.push_back(static_cast<s32>(drives->get(i)));
    for (u32 i = 0; parts && i < parts->count(); ++i) targetPartitions_.push_back(static_cast<s32>(parts->get(i)));
    // A partition list shorter than the drive list leaves the rest whole.
    targetPartitions_.resize(targetDrives_.size(), -1);
  } else {
    targetDrives_.assign(1, -1);
    targetPartitions_.assign(1, -1);
    return false;
  }
  if (targetDrives_.empty()) return false;
  checkVolumes();
  // Every target must be a drive of the database (and a partition of it
  // where one is named); whether two of them share sectors is for
  // checkPlaces.
  if (targetKind_ != static_cast<s32>(kKindImage)) {
    for (u32 i = 0; i < targets_.size(); ++i) {
      if (!targets_[i] || !targetDevice(i)) return false;
    }
  }
  resolvedTargetsOk_ = true;
  return true;
}

// ---------------------------------------------------------------- volumes

bool hasProtectivePartition(const Ref<Drive>& drive) {
  if (!drive) return false;
  for (u32 i = 0; i < drive->partitionCount(); ++i) {
    Ref<DrivePartition> p = drive->partition(i);
    if (p && p->entry().type() == MbrLayout::kProtectiveType) return true;
  }
  return false;
}

bool findVolumePartition(s32 volumeIndex, s32 partitionIndex, s32& driveIndex, s32& partition) {
  if (!isHostedOnWindows() || partitionIndex != -1 || volumeIndex < 0) return false;
  Ref<Drive> v = KivHW::drive(static_cast<u32>(volumeIndex));
  if (!v) return false;
  out()->print("type = ").print(v->description()).endl();
  if (!v->isLogical() || v->isDynamic() || hasProtectivePartition(v) || v->extentCount() != 1) return false;
  Ref<Drive> p = v->physicalDrive();
  if (!p) return false;
  Ref<TVector<VolumeExtent>> where = W32BlockDevAdmin2::create()->location(v->deviceName());
  if (!where || where->count() != 1) return false;
  u64 s = (*where)[0].start;
  for (u32 k = 0; k < p->partitionCount(); ++k) {
    Ref<DrivePartition> part = p->partition(k);
    if (part && !part->isSynthetic() && part->startBlock() == s) {
      driveIndex = KivHW::indexOf(p);
      partition = static_cast<s32>(k);
      return driveIndex >= 0;
    }
  }
  return false;
}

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

void CopyWorker::checkVolumes() {
  usesShadowCopy_ = targetsLocked_ = sourcesLocked_ = false;
  const u32 n = static_cast<u32>(targetDrives_.size());
  targetLetters_.assign(n, -1);
  targetStarts_.assign(n, kWholeDevice);
  targetPartitions_.resize(n, -1);
  if (sourceKind_ == static_cast<s32>(kKindImage)) sourceImageName_ = configuration_->getStr(optSrcImageName);
  if (targetKind_ == static_cast<s32>(kKindImage)) targetImageName_ = configuration_->getStr(optDstImageName);
  sourceLetter_ = -1;
  out()->print("src volume check").endl();
  out()->print("_srcDrive = ").print(sourceDriveIndex_).endl();
  out()->print("srcPartition = ").print(sourcePartition_).endl();

  auto partitionStart = [](s32 driveIndex, s32 part) -> u64 {
    Ref<Drive> d = driveIndex < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(driveIndex));
    Ref<DrivePartition> p = d && part >= 0 ? d->partition(static_cast<u32>(part)) : Ref<DrivePartition>();
    return p ? p->startBlock() : kWholeDevice;
  };
  const bool hosted = isHostedOnWindows();
  if (hosted) {
    if (sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ == -1) {
      s32 d = -1, p = -1;
      if (findVolumePartition(sourceDriveIndex_, -1, d, p)) {
        Ref<Drive> v = KivHW::drive(static_cast<u32>(sourceDriveIndex_));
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
    if (sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ != -1)
      sourceStart_ = partitionStart(sourceDriveIndex_, sourcePartition_);
    else if (sourceKind_ == static_cast<s32>(kKindPartition))
      sourceStart_ = volumeHasLocation(sourceDriveIndex_) ? 0 : kWholeDevice;
    else
      sourceStart_ = kWholeDevice;
    out()->print("dst volume check").endl();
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
    sourceStart_ = (sourceKind_ == static_cast<s32>(kKindPartition) || sourceKind_ == static_cast<s32>(kKindImage))
                       ? partitionStart(sourceDriveIndex_, sourcePartition_)
                       : kWholeDevice;
    for (u32 i = 0; i < n; ++i) {
      if (targetKind_ == static_cast<s32>(kKindPartition) || targetKind_ == static_cast<s32>(kKindImage))
        targetStarts_[i] = partitionStart(targetDrives_[i], targetPartitions_[i]);
    }
  }
  sourceDrive_ = sourceDriveIndex_ < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(sourceDriveIndex_));
  targets_.clear();
  for (s32 d : targetDrives_) targets_.push_back(d < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(d)));
  targetSizes_.assign(n, 0);
  for (u32 i = 0; i < n; ++i) targetSizes_[i] = targetSize(i);
  out()->print("srcPartitionAsLetter = ").print(sourceLetter_).endl();
}

u64 CopyWorker::targetSize(u32 i) {
  if (i >= targets_.size() || !targets_[i]) return 0;
  if (targetKind_ == static_cast<s32>(kKindPartition) && targetPartitions_[i] != -1) {
    Ref<DrivePartition> p = targets_[i]->partition(static_cast<u32>(targetPartitions_[i]));
    return p ? p->blockCount() : 0;
  }
  return targets_[i]->blockCount();
}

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
  places.usedOnly = c.optionGet(optSparsa) != 0 || resizeFlag_;
  places.rearranged = resizeFlag_ || resizePlan_ || c.optionGet(optAlignment) != 0 || c.optionGet(optDoDefrag) != 0;
  places.betweenPartitions = c.optionGet(optInterpartitions) != 0;
  return checkCopyPlaces(places);
}

Ref<BlockDev> CopyWorker::targetDevice(u32 i) {
  if (i >= targets_.size() || !targets_[i]) return nullptr;
  if (targetKind_ == static_cast<s32>(kKindPartition) && targetPartitions_[i] != -1)
    return targets_[i]->partition(static_cast<u32>(targetPartitions_[i]));
  return targets_[i];
}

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
        break;
      }
    }
  }
  return found;
}

void CopyWorker::setLockChecks(bool checkRead, bool checkWrite) {
  checkReadLock_ = checkRead;
  checkWriteLock_ = checkWrite;
}

bool CopyWorker::locksOk() { return locksOk_; }
bool CopyWorker::usesShadowCopy() { return usesShadowCopy_; }
Ref<String> CopyWorker::writeLockFailures() { return writeLockFailures_; }
Ref<String> CopyWorker::readLockFailures() { return readLockFailures_; }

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

bool CopyWorker::lockTargetDrive(const Ref<Drive>& drive) {
  Ref<String> mount = drive->mountPoint();
  if (mount && mount->length()) {
    out()->print("Target drive is mounted at ").print(mount).print(", not dismounted").endl();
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
  lockedTargetDrives_.push_back(drive);
  return true;
}

void CopyWorker::lockVolumes() {
  const bool notUsable = configuration_->optionGet(optVolumesUsable) == 0;
  const bool vss = configuration_->optionGet(optVss) != 0;
  out()->print("srcPartitionAsLetter = ").print(sourceLetter_).endl();
  writeLockFailures_ = String::create();
  readLockFailures_ = String::create();
  mountedTargets_.clear();
  lockedElsewhere_.clear();
  Ref<Drive> s = sourceDrive_;
  if (checkWriteLock_) {
    out()->print("make write lock for destination drives").endl();
    bool drivesOk = true;
    for (u32 i = 0; i < targetDrives_.size(); ++i) {
      Ref<Drive> t = targetDrives_[i] < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(targetDrives_[i]));
      if (!t) {
        drivesOk = false;
        continue;
      }
      if (t->isLogical()) {
        lockTargetVolume(t);
        continue;
      }
      std::vector<Ref<Drive>> volumes = dependentVolumes(t, targetKind_, targetLetters_[i]);
      if (targetKind_ != static_cast<s32>(kKindDrive)) {
        for (const Ref<Drive>& v : volumes) lockTargetVolume(v);
        continue;
      }
      // A whole-drive target is held itself, so that no other program
      // writes it while the copy runs (and none that holds it is ignored);
      // that hold covers its volumes, which are only checked for mounts.
      bool mounted = false;
      for (const Ref<Drive>& v : volumes) {
        Ref<String> mount = v->mountPoint();
        if (mount && mount->length()) {
          lockTargetVolume(v);
          mounted = true;
        }
      }
      if (mounted || !lockTargetDrive(t)) drivesOk = false;
    }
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
      const s32 filter =
          sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ != -1 ? sourceLetter_ : -1;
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
        if (lockDependents() && vss) {
          shadow = SnapshotDisk::create(s, filter);
          if (shadow) {
            sourceDrive_ = shadow;
            usesShadowCopy_ = true;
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
  locksOk_ = true;
}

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
      if (hosted && !copied) {
        if (t->hasHeldBlock()) out()->print("Block 0 of ").print(nameForUser(t)).print(" not written: the copy did not end").endl();
        t->requestUpdate();
      } else if (hosted) {
        out()->print("Disk Update for win drive ").print(t->w32GetWindowsDriveNr()).endl();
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
      std::vector<Ref<Drive>> vols = t->isLogical() ? std::vector<Ref<Drive>>{t}
                                                    : dependentVolumes(t, targetKind_, targetLetters_[i]);
      for (const Ref<Drive>& v : vols) {
        if (!v->isLocked()) continue;  // never dismount what this copy did not hold
        v->unlock();
        out()->print("UNLOCK for win log drive ").print(v->w32GetWindowsDriveNr()).endl();
      }
    }
    for (const Ref<Drive>& d : lockedTargetDrives_) d->unlock();
    lockedTargetDrives_.clear();
    for (u32 i = 0; i < targetDrives_.size(); ++i) {
      Ref<Drive> t = driveOf(targetDrives_[i]);
      if (!t || t->isLogical()) continue;
      out()->print("UPDATE for win log drive ").print(t->w32GetWindowsDriveNr()).endl();
      t->requestUpdate();
    }
  }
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
    if (!medium || medium->blockSize() == 0) return failWrites(i);
    u64 first = i < targetStarts_.size() && targetStarts_[i] != kAllOnes64 ? targetStarts_[i] : 0;
    if (targetArea_) {
      Ref<DrivePartition> p = refCast<DrivePartition>(targetDevice(i));
      first = p ? p->startBlock() : 0;
      if (targetAreaStart_ > kAllOnes64 - first) return failWrites(i);
      first += targetAreaStart_;
    }
    std::vector<u8> block(medium->blockSize(), 0);
    if (medium->read(first, 1, block.data()) != 1) continue;
    if (medium->write(first, 1, block.data()) != 1) return failWrites(i);
  }
  return true;
}

bool CopyWorker::failWrites(u32 target) {
  // Targets are named as the engine's refusals name them: by their place
  // in the list of targets, from 1.
  refuse(("target " + std::to_string(target + 1) + " does not take writes").c_str());
  return false;
}

bool CopyWorker::wipeFirstBlocks() {
  if (!isHostedOnWindows() || targetKind_ != static_cast<s32>(kKindDrive)) return true;
  // Every target took its own block 0 back (targetsTakeWrites), yet a
  // wipe can still fail. Each block 0 is kept as it was read, and a
  // failure puts the ones already cleared back, so that a refusal leaves
  // every target as it was. A block 0 that cannot be read has nothing to
  // put back: such targets are cleared first, before any other is.
  struct Wipe {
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
      if (medium->read(0, 1, w.original.data()) != 1) w.original.clear();
    }
    wipes.push_back(std::move(w));
  }
  std::stable_partition(wipes.begin(), wipes.end(), [](const Wipe& w) { return w.original.empty(); });
  for (size_t k = 0; k < wipes.size(); ++k) {
    const Ref<Drive>& t = wipes[k].drive;
    std::vector<u8> zeros(t->blockSize(), 0);
    bool ok = t->write(0, 1, zeros.data()) == 1;
    ok = t->commitFirstBlock() && ok;
    t->requestUpdate();
    if (ok) continue;
    for (size_t j = 0; j < k; ++j) {
      const Wipe& done = wipes[j];
      if (done.original.empty()) continue;
      const bool back = done.drive->write(0, 1, done.original.data()) == 1 && done.drive->commitFirstBlock();
      done.drive->requestUpdate();
      if (!back) out()->print("ERROR: block 0 of target ").print(done.target + 1).print(" cannot be put back").endl();
    }
    return failWipe(wipes[k].target);
  }
  return true;
}

bool CopyWorker::failWipe(u32 target) {
  refuse(("block 0 of target " + std::to_string(target + 1) + " cannot be cleared").c_str());
  return false;
}

void CopyWorker::applyDeviceTuning(Ref<Drive> source) {
  if (isHostedOnWindows()) return;
  struct Pair {
    u32 src, dst, bit;
  };
  static constexpr Pair kPairs[] = {
      {optSrcIrq, optDstIrq, 0x1},
      {optSrcDma, optDstDma, 0x2},
      {optSrcReadAhead, optDstReadAhead, 0x4},
      {optSrcWriteCache, optDstWriteCache, 0x8},
      {optSrcMultiSectorPio, optDstMultiSectorPio, 0x200},
      {optSrcSingleSectorPio, optDstSingleSectorPio, 0x100},
      {optSrcCooldown, optDstCooldown, 0x1000000},
  };
  auto apply = [](const Ref<Drive>& d, bool on, u32 bit) {
    if (!d) return;
    u32 f = d->flags();
    d->setFlags(on ? (f | bit) : (f & ~bit));
  };
  for (const Pair& p : kPairs) {
    apply(source, configuration_->optionGet(p.src) != 0, p.bit);
    for (const Ref<Drive>& t : targets_) apply(t, configuration_->optionGet(p.dst) != 0, p.bit);
  }
}

// ---------------------------------------------------------------- set-up

Ref<CopySource> CopyWorker::createCopySources() {
  if (copySource_) return copySource_;
  if (!sourceDrive_) return nullptr;
  if (sourceKind_ == static_cast<s32>(kKindImage)) {
    Ref<String> folder = configuration_->getStr(optBaseDirectory);
    Ref<CopySourceImage> image;
    if (isHostedOnWindows()) {
      out()->print("gce basedir = ").print(folder ? folder : String::create()).endl();
      const s32 letter = sourceDrive_->w32GetWindowsDriveNr();
      if (isPartitionPlace(sourceDrive_))
        image = CopySourceImage::create(Medium::createWhole(sourceDrive_), sourceImageName_, folder);
      else if (letter >= 0)
        image = CopySourceImage::create(static_cast<u32>(letter), sourceImageName_, folder);
    } else {
      image = CopySourceImage::create(Medium::create(sourceDrive_, sourceStart_, nullptr), sourceImageName_, folder);
    }
    if (!image) return nullptr;
    image->setElement(imageElement_ != -1 ? static_cast<s32>(static_cast<u32>(imageElementTag_)) : -1);
    copySource_ = image;
    return copySource_;
  }
  copySource_ = CopySourceDevice::create(Medium::create(sourceDrive_, sourceStart_, nullptr));
  return copySource_;
}

bool CopyWorker::refusedAtSetup() {
  if (setupError_ != 0 || (task_ && !taskStarted_)) return true;
  Ref<TaskRefusal> refusal = refCast<TaskRefusal>(task_);
  return refusal && task_->isFinished() && refusal->refusedBeforeWriting();
}

std::vector<std::string> CopyWorker::verifyFindings() {
  Ref<VerifyFindings> findings = refCast<VerifyFindings>(task_);
  return findings ? findings->verifyFindings() : std::vector<std::string>{};
}

Ref<String> CopyWorker::refusalReason() {
  if (refusalReason_) return refusalReason_;
  Ref<TaskRefusal> refusal = refCast<TaskRefusal>(task_);
  Ref<String> why = refusal ? refusal->refusalReason() : nullptr;
  if (!why) return nullptr;
  const u32 t = refusal->refusalTarget();
  if (t >= targets_.size()) return why;
  Ref<String> name = targetName(t);
  const bool letter = !name->view().empty() && name->view().back() == ':';
  return name->concat(letter ? " " : ": ")->concat(why->view());
}

Ref<String> CopyWorker::targetName(u32 i) {
  if (i < targetLetters_.size() && targetLetters_[i] >= 0 && targetLetters_[i] < 26)
    return String::create(std::string(1, static_cast<char>('A' + targetLetters_[i])) + ":");
  return nameForUser(i < targets_.size() ? targets_[i] : Ref<Drive>());
}

Ref<String> nameForUser(const Ref<Drive>& drive) {
  if (!drive) return String::create("?");
  const s32 letter = drive->w32GetWindowsDriveNr();
  const std::string name = drive->deviceName() ? drive->deviceName()->str() : std::string();
  static constexpr char kPhysical[] = "W32_PHYS_BD";
  if (name.rfind(kPhysical, 0) == 0 && name.size() > sizeof kPhysical - 1) {
    u32 n = 0;
    bool number = true;
    for (char c : name.substr(sizeof kPhysical - 1)) {
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) number = false;
      n = n * 16 + static_cast<u32>(v < 0 ? 0 : v);
    }
    if (number) {
      std::shared_ptr<const DeviceRegistry> registry = DeviceRegistry::current();
      const std::string path = registry ? registry->drivePath(n) : std::string();
      return String::create("drive " + std::to_string(n) + (path.empty() ? "" : " (" + path + ")"));
    }
  }
  if (letter >= 0 && letter < 26) return String::create(std::string(1, static_cast<char>('A' + letter)) + ":");
  return String::create(name);
}

void CopyWorker::refuse(const char* why) {
  out()->print("ERROR: ").print(why).endl();
  setupError_ = kWorkerErrorSetup;
  if (!refusalReason_) refusalReason_ = String::create(why);
}

Ref<Medium> CopyWorker::sourceMedium(const Ref<Drive>& source) {
  // The set-up reads the source through a view that stops at a close
  // request of the host while the set-up runs: its analysis of a slow
  // source then ends within a read instead of running to its end. A
  // running task is stopped by its abort instead, never by failing reads.
  auto stop = [this]() { return settingUp_.load(std::memory_order_acquire) && Sys::closeRequested(); };
  if (!sourceArea_) return Medium::create(StoppableBlockDev::create(source, stop), sourceStart_, nullptr);
  Ref<BlockDev> base = source;
  if (sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ != -1)
    base = source->partition(static_cast<u32>(sourcePartition_));
  return Medium::create(BlockRange::create(StoppableBlockDev::create(base, stop), sourceAreaStart_, sourceAreaEnd_), 0,
                        nullptr);
}

Ref<TList<Ref<Medium>>> CopyWorker::targetMedia() {
  Ref<TList<Ref<Medium>>> media = TList<Ref<Medium>>::create();
  for (u32 i = 0; i < targets_.size(); ++i) {
    if (!targets_[i]) return nullptr;
    if (targetArea_) {
      Ref<BlockDev> base = targetDevice(i);
      media->append(Medium::create(BlockRange::create(base, targetAreaStart_, targetAreaEnd_), 0, nullptr));
    } else {
      media->append(Medium::create(targets_[i], targetStarts_[i], targets_[i]->deviceName()));
    }
  }
  return media;
}

void CopyWorker::setupImageCreation(const Ref<Medium>& source) {
  const Configuration& c = *configuration_;
  Ref<BackupSettings> settings = BackupSettings::create();
  settings->setName(c.getStr(optDstImageName));
  if (c.isDefined(optVerify)) settings->setVerify(isSet(c, optVerify));
  if (c.isDefined(optBrisola)) settings->setBrisola(isSet(c, optBrisola));
  if (isSet(c, optRawImage)) settings->setCopyFreeAreas(true);
  else if (c.isDefined(optInterpartitions)) settings->setCopyFreeAreas(isSet(c, optInterpartitions));
  settings->setCopySwapFiles(isSet(c, optBackupTempFiles));
  if (c.isDefined(optRawImage)) settings->setPhysical(isSet(c, optRawImage));
  if (c.isDefined(optSparsa2)) settings->setSkipUnused(isSet(c, optSparsa2));
  if (c.isDefined(optPellow)) settings->setPellow(isSet(c, optPellow));
  out()->print("srcVolumeOffset = ").print(sourceStart_).endl();
  out()->print("srcDev BlockCount = ").print(sourceDrive_->blockCount()).endl();
  out()->print("srcDev PartCount = ").print(sourceDrive_->partitionCount()).endl();
  // Hosted, a letter names a folder of the host, reached through the
  // Windows file system, or a partition, reached through the program's own
  // drivers as on the boot system; one image task writes through one kind.
  u32 onPartitions = 0;
  for (const Ref<Drive>& t : targets_) onPartitions += isPartitionPlace(t) ? 1 : 0;
  if (onPartitions != 0 && onPartitions != targets_.size()) {
    refuse("image places on partitions and in folders cannot be written in one run");
    return;
  }
  const bool hosted = isHostedOnWindows() && onPartitions == 0;
  Ref<TList<u32>> letters = TList<u32>::create();
  Ref<TList<Ref<Medium>>> media = TList<Ref<Medium>>::create();
  for (u32 i = 0; i < targets_.size(); ++i) {
    if (!targets_[i]) {
      refuse("an image place is missing");
      return;
    }
    if (onPartitions != 0) {
      media->append(Medium::createWhole(targets_[i]));
    } else if (hosted) {
      const s32 letter = targets_[i]->w32GetWindowsDriveNr();
      if (letter < 0 || letter >= 26) {
        refuse("an image place has no letter");
        return;
      }
      letters->append(static_cast<u32>(letter));
    } else {
      media->append(Medium::create(targets_[i], targetStarts_[i], nullptr));
    }
  }
  settings->setCacheSize(isHostedOnWindows() && targets_.size() == 1 ? kImageCacheSingle : kImageCacheShared);
  Ref<String> folder = c.getStr(optBaseDirectory);
  if (folder) settings->setFolder(folder);
  if (isSet(c, optCompress)) {
    out()->print("Compression on").endl();
    settings->setCompression(1);
  } else {
    out()->print("Compression off").endl();
  }
  if ((isSet(c, optStoreDefragInfo) || isSet(c, optStoreResizeInfo)) && isSet(c, optSparsa2))
    settings->setDefragInfo(true);
  ImageRequest request;
  request.source = source;
  request.backup = settings;
  if (hosted) request.letters = letters;
  else request.targets = media;
  task_ = imageFactory_ ? imageFactory_(request)
          : hosted      ? ImagingCopyTask::createImageW32(source, letters, settings)
                        : ImagingCopyTask::createImage(source, media, settings);
  if (!task_) refuse("the image task cannot be created");
}

void CopyWorker::setupRestore() {
  const Configuration& c = *configuration_;
  Ref<RestoreSettings> settings = RestoreSettings::create();
  settings->setName(c.getStr(optSrcImageName));
  settings->setVerify(isSet(c, optVerify));
  settings->setPellow(isSet(c, optPellow));
  settings->setAreaInfoList(resizePlan_);
  Ref<TList<Ref<Medium>>> media = targetMedia();
  if (!media) {
    refuse("a target drive is missing");
    return;
  }
  Ref<CopySource> source = createCopySources();
  if (!source) {
    refuse("the source image cannot be opened");
    return;
  }
  settings->setCacheSize(isHostedOnWindows() && targets_.size() == 1 ? kImageCacheSingle : kImageCacheShared);
  if (isSet(c, optDoDefrag)) settings->setDefragging(true);
  settings->setSectorAlignment(isSet(c, optAlignment) ? kAlignmentBytes : 0);
  ImageRequest request;
  request.image = source;
  request.targets = media;
  request.restore = settings;
  task_ = imageFactory_ ? imageFactory_(request) : ImagingCopyTask::restoreImage(source, media, settings);
  if (!task_) refuse("the restore task cannot be created");
}

void CopyWorker::setupCopy() {
  const Configuration& c = *configuration_;
  c.dump();
  sourceArea_ = c.optionGet(optSrcArea) != 0;
  targetArea_ = c.optionGet(optDstArea) != 0;
  sourceAreaStart_ = c.optionGet(optSrcAreaStart);
  sourceAreaEnd_ = c.optionGet(optSrcAreaEnd);
  targetAreaStart_ = c.optionGet(optDstAreaStart);
  targetAreaEnd_ = c.optionGet(optDstAreaEnd);
  out()->print("dstdrive size = ").print(static_cast<u32>(targetDrives_.size())).endl();
  Ref<Drive> source = sourceDrive_;
  targets_.clear();
  for (s32 d : targetDrives_) targets_.push_back(d < 0 ? Ref<Drive>() : KivHW::drive(static_cast<u32>(d)));
  const bool verify = c.optionGet(optVerify) != 0;
  const bool rescue = c.optionGet(optBrisola) != 0;
  task_ = nullptr;
  taskStarted_ = false;
  taskError_ = 0;
  setupError_ = 0;
  refusalReason_ = nullptr;
  struct SettingUp {
    std::atomic<bool>& flag;
    explicit SettingUp(std::atomic<bool>& f) : flag(f) { flag.store(true, std::memory_order_release); }
    ~SettingUp() { flag.store(false, std::memory_order_release); }
  } settingUp(settingUp_);
  // Only the used areas are copied unless the user asked for every sector.
  // A source that is not locked may change under the copy, so its bitmaps
  // cannot be trusted and every sector goes; a resize moves only used data.
  bool sparsa = c.optionGet(optSparsa) != 0;
  if (isHostedOnWindows() && !sourcesLocked_) sparsa = false;
  if (resizeFlag_) sparsa = true;
  const bool imaging = sourceKind_ == static_cast<s32>(kKindImage) || targetKind_ == static_cast<s32>(kKindImage);
  out()->print("Vortaly copy setup = ").print(" imaging = ").print(imaging).print(" sparsa = ").print(sparsa)
      .print(" resizeFilesystem = ").print(resizeFlag_).print(" resizeCopyAll = ").print(true).endl();
  if (!source || targets_.empty()) {
    refuse("the copy has no source or no target");
    return;
  }
  // Whoever drives the worker, the places are checked before anything is
  // built that could write.
  if (const PlaceRefusal why = checkPlaces(); why != PlaceRefusal::kNone) {
    refuse(catalogText(placeRefusalText(why))->str().c_str());
    return;
  }

  if (targetKind_ == static_cast<s32>(kKindImage)) {
    setupImageCreation(sourceMedium(source));
  } else if (sourceKind_ == static_cast<s32>(kKindImage)) {
    setupRestore();
  } else {
    const u32 threshold =
        c.optionGet(optErrorThresholdActive) != 0 ? static_cast<u32>(c.optionGet(optErrorThresholdValue)) : 0;
    Ref<TList<Ref<Medium>>> media = targetMedia();
    if (!media) {
      refuse("a target drive is missing");
      return;
    }
    const bool copyInterPartition = c.optionGet(optInterpartitions) != 0;
    Ref<Medium> medium = sourceMedium(source);
    out()->print("ResizeVector = ").print(resizePlan_ ? "held" : "none").endl();
    // Sectors of one size cannot be copied onto sectors of another: refused
    // here, before anything is wiped, rather than by the running task.
    for (const Ref<Drive>& t : targets_) {
      if (t->blockSize() != source->blockSize()) {
        refuse("source and target have different sector sizes");
        return;
      }
    }
    const u32 alignment = c.optionGet(optAlignment) != 0 ? kAlignmentBytes : 0;
    const bool defrag = c.optionGet(optDoDefrag) != 0;
    CloneRequest request;
    request.source = medium;
    request.targets = media;
    request.bufferBytes = kCloneBufferBytes;
    request.rescue = rescue;
    request.verify = verify;
    request.overlapped = true;
    request.areas = resizePlan_;
    request.copyEverySector = !sparsa;
    request.copyInterPartition = copyInterPartition;
    request.errorThreshold = threshold;
    request.alignmentBytes = alignment;
    request.defrag = defrag;
    task_ = cloneFactory_ ? cloneFactory_(request)
                          : MultiSparsaTask::create(request.source, request.targets, request.bufferBytes,
                                                    request.rescue, request.verify, request.overlapped, request.areas,
                                                    request.copyEverySector, request.copyInterPartition,
                                                    request.errorThreshold, request.alignmentBytes, request.defrag);
    if (!task_) refuse("the copy task cannot be created");
  }
  if (!task_) return;
  applyDeviceTuning(source);
  // A task the engine or the imaging functions refused (bit 31) is never
  // started: nothing is wiped and nothing written.
  if (task_->errorCode() < 0) {
    out()->print("ERROR: the copy was refused, code = ").print(static_cast<u32>(task_->errorCode())).endl();
    if (Ref<MultiSparsaTaskImpl> clone = refCast<MultiSparsaTaskImpl>(task_)) refusalReason_ = clone->refusalReason();
    // An image task's reason is told through refusalReason, with its target.
    return;
  }
  if (!targetsTakeWrites() || !wipeFirstBlocks()) return;
  task_->start();
  taskStarted_ = true;
}

// ---------------------------------------------------------------- boot repair

namespace {

// Block 0 of a drive holds a partition table, not a file system's boot
// sector: a volume copied onto a whole drive leaves its boot sector there,
// which a new disk signature would corrupt.
bool holdsPartitionTable(const Ref<Drive>& drive) {
  const u32 size = drive ? drive->blockSize() : 0;
  if (size < MbrLayout::kTableBytes) return false;
  std::vector<u8> block(size, 0);
  if (drive->read(0, 1, block.data()) != 1 || !MbrLayout::hasSignature(block.data())) return false;
  return probeFileSystem(drive)->fileSystemType() == -1;
}

// A FAT or NTFS volume of the target that the hidden-sectors step is to
// mend: the volume at `start` of `drive`, or, for the whole drive
// (all ones), any volume of its table.
bool holdsFatOrNtfs(const Ref<Drive>& drive, u64 start) {
  Ref<Disk> disk = drive ? Disk::create(drive, String::create()) : nullptr;
  if (!disk) return false;
  auto fatOrNtfs = [](const Ref<Partition>& p) {
    Ref<FileSystem> fs = p && !p->isExtended() ? probeFileSystem(p) : nullptr;
    const s32 type = fs ? fs->fileSystemType() : -1;
    return type >= kFsFat12 && type <= kFsNtfs;
  };
  if (start != kAllOnes64) return fatOrNtfs(findPartitionByStart(disk, start));
  for (u32 i = 0; i < disk->partitionCount(); ++i) {
    if (fatOrNtfs(disk->partition(i))) return true;
  }
  return false;
}

}  // namespace

bool CopyWorker::targetCopiedCleanly(u32 i) {
  if (!task_ || errorCode() != 0 || !copyPassDone()) return false;
  if (writeErrors(i) != 0 || targetFailed(i)) return false;
  // A verify that was asked for vouches for the target only when it ran to
  // its end and compared every block equal.
  const bool verifyAsked = verifyEnabled() || (configuration_ && configuration_->optionGet(optVerify) != 0);
  return !verifyAsked || (verifyStarted() && verifyErrors(i) == 0);
}

bool CopyWorker::placeVolumesAtDriveStart(std::vector<std::string>* failed) {
  // Only a volume copied onto a whole drive; a drive copy brings its own
  // table, and an image's restore places its volumes itself.
  if (sourceKind_ != static_cast<s32>(kKindPartition) || targetKind_ != static_cast<s32>(kKindDrive)) return true;
  bool ok = true;
  for (u32 i = 0; i < targets_.size(); ++i) {
    const Ref<Drive>& t = targets_[i];
    if (!t || !targetCopiedCleanly(i)) continue;
    // The boot sector at block 0 changes whole, on the disk: a forced end
    // waits for it.
    ForcedEndHold hold;
    bool placed = t->beginWriteThrough() && MbrHelper::adjustVolumeStart(Medium::create(t, kWholeDevice, nullptr));
    t->endWriteThrough();
    if (!placed) {
      if (failed) failed->push_back(nameForUser(t)->str());
      ok = false;
    }
  }
  return ok;
}

bool CopyWorker::repairBootRecords(bool interrupted, std::vector<std::string>* failed) {
  if (interrupted || !task_ || errorCode() != 0 || !copyPassDone()) return true;
  if (targetKind_ == static_cast<s32>(kKindImage)) return true;
  // Every target's block 0 reaches the disk before any target is repaired:
  // a forced end while one target changes leaves each other one with the
  // table its copy wrote. One that cannot be written is repaired not at all
  // and reported when the volumes are released.
  for (const Ref<Drive>& t : targets_) {
    if (t && !t->commitFirstBlock()) out()->print("ERROR: block 0 not written to ").print(nameForUser(t)).endl();
  }
  const bool ok = placeVolumesAtDriveStart(failed);
  const bool sourceImage = sourceKind_ == static_cast<s32>(kKindImage);
  const bool moveVolumes = !sourceImage && sourceKind_ == targetKind_;                   // D2D, P2P
  const bool newSignature = targetKind_ == static_cast<s32>(kKindDrive) &&
                            sourceKind_ != static_cast<s32>(kKindPartition);              // D2D, I2D
  if (!moveVolumes && !newSignature) return ok;

  std::vector<u32> drives;
  std::vector<u64> offsets;
  std::vector<Ref<Drive>> chosen;
  for (u32 i = 0; i < targets_.size() && i < targetDrives_.size() && i < targetStarts_.size(); ++i) {
    const Ref<Drive>& t = targets_[i];
    if (!t || targetDrives_[i] < 0 || !targetCopiedCleanly(i)) continue;
    if (targetKind_ == static_cast<s32>(kKindDrive) && !holdsPartitionTable(t)) {
      out()->print("boot repair skipped on ").print(nameForUser(t)).print(": block 0 holds no partition table").endl();
      continue;
    }
    // A GUID-partitioned drive is only ever copied sector for sector onto
    // a drive of its size: its protective MBR holds no partition for the
    // signature step, and its tables are the source's, as asked.
    if (targetKind_ == static_cast<s32>(kKindDrive) && holdsGuidPartitionTable(t)) {
      out()->print("boot repair skipped on ").print(nameForUser(t)).print(": GUID partition table").endl();
      continue;
    }
    drives.push_back(static_cast<u32>(targetDrives_[i]));
    offsets.push_back(targetKind_ == static_cast<s32>(kKindDrive) ? kAllOnes64 : targetStarts_[i]);
    chosen.push_back(t);
  }
  if (drives.empty()) return ok;
  MbrHelperOptions record;
  record.changeMBRWinIDAndBCD = newSignature ? 1 : 0;
  record.adjustBSOffset = moveVolumes ? 1 : 0;
  record.chsMode = chsModeLba;
  record.chsCylinders[0] = 1;
  record.chsHeads[0] = 255;
  record.chsSectors[0] = 63;
  // The hidden-sectors step answers false also for a target without FAT or
  // NTFS, which it had nothing to mend on; told before the step, which
  // could leave a boot sector that no longer reads as one.
  std::vector<bool> mendable(chosen.size(), false);
  for (u32 i = 0; i < chosen.size() && record.adjustBSOffset; ++i) mendable[i] = holdsFatOrNtfs(chosen[i], offsets[i]);
  Ref<MbrHelperWorker> repair =
      MbrHelperWorker::create(record, drives, offsets, nullptr, static_cast<u32>(targetKind_), createCopySources());
  if (!repair) return false;
  repair->run();
  bool repaired = ok;
  for (u32 i = 0; i < repair->results().size() && i < chosen.size(); ++i) {
    const MbrHelperOptions& r = repair->results()[i];
    const bool signatureFailed = record.changeMBRWinIDAndBCD && !r.changeMBRWinIDAndBCD;
    const bool startFailed = record.adjustBSOffset && !r.adjustBSOffset && mendable[i];
    if (!signatureFailed && !startFailed) continue;
    const std::string& why = i < repair->failures().size() ? repair->failures()[i] : std::string();
    if (failed) failed->push_back(nameForUser(chosen[i])->str() + (why.empty() ? "" : ": " + why));
    repaired = false;
  }
  return repaired;
}

// ---------------------------------------------------------------- progress

void CopyWorker::startTimer() {
  startTick_ = nowTick();
  phaseSeen_ = false;
  phaseStartMs_ = 0;
}

void CopyWorker::progressFigures() {
  u32 pct = 0;
  // The tick is 32 bits and wraps: the difference is taken modulo 2^32.
  const u32 ticks = static_cast<u32>(nowTick() - static_cast<u32>(startTick_));
  // Milliseconds, so that a copy shorter than a second still has a speed.
  const u64 elapsedMs = u64{ticks} * 1000 / ticksPerSecond();
  const u64 elapsed = elapsedMs / 1000;
  const u64 done = sectorsDone();
  const u32 state = status();
  u64 phaseMs = 0;
  if (state != static_cast<u32>(CopyTaskStatus::Initializing)) {
    if (!phaseSeen_) {
      phaseSeen_ = true;
      phaseStartMs_ = elapsedMs;
    }
    phaseMs = elapsedMs - phaseStartMs_;
  }
  const u64 phaseElapsed = phaseMs / 1000;
  u64 total = std::max(sectorsToCopy(), done);
  if (total != 0) pct = static_cast<u32>(std::min<u64>(mulDiv(done, 100, total), 100));
  // The sectors moved so far: the copy pass's, and while verifying the
  // copy's whole count plus what the verify pass has read.
  auto moved = [&](bool verifying) {
    u64 sectors = 0;
    if (!hasMultipleTargets()) {
      sectors = verifying ? total + done : done;
    } else {
      for (const Ref<Drive>& t : targets_) {
        u64 count = t ? t->blockCount() : 0;
        sectors += std::min(count, done);
        if (verifying) sectors += std::min(count, total);
      }
    }
    return sectors;
  };
  // Kilobytes from the source's own sector size, not a fixed 512.
  const u64 blockBytes = sourceDrive_ && sourceDrive_->blockSize() ? sourceDrive_->blockSize() : 512;
  auto kbPerSecond = [&](u64 sectors, u64 ms) {
    return static_cast<u32>(std::min<u64>(mulDiv(mulDiv(sectors, blockBytes, 1024), 1000, ms), 0xFFFFFFFFu));
  };
  if (phaseMs != 0 && (state == 2 || state == 5)) {
    speed_ = kbPerSecond(moved(state == 5), phaseMs);
  } else if (state == static_cast<u32>(CopyTaskStatus::Idle) && done != 0 && isFinished() && copyPassDone()) {
    // A copy that ended between two polls, perhaps before the first: its
    // whole run counts, over the time of its passes when they were seen.
    speed_ = kbPerSecond(moved(verifyStarted()), std::max<u64>(phaseMs != 0 ? phaseMs : elapsedMs, 1));
  }
  elapsedSeconds_ = elapsed;
  if (done != 0 && phaseElapsed >= 10) {
    if (verifyEnabled()) {
      if (state == 2) remainingSeconds_ = static_cast<u32>(mulDiv(phaseElapsed, (total - done) + total, done));
      else if (state == 5) remainingSeconds_ = mulDiv(phaseElapsed, total - done, total + done);
    } else if (state != 8) {
      remainingSeconds_ = mulDiv(phaseElapsed, total - done, done);
    }
  }
  switch (state) {
    case 2: statusText_ = catalogText(76); break;
    case 4: statusText_ = catalogText(77); break;
    case 5: statusText_ = catalogText(78); break;
    case 7: statusText_ = catalogText(80); break;
    case 8: statusText_ = catalogText(591); break;
    case 3:
    case 6: statusText_ = String::create(); break;
    default: statusText_ = nullptr; break;
  }
  percent_ = pct;
}

Ref<String> CopyWorker::statusText() const { return statusText_ ? statusText_ : String::create(); }

// ---------------------------------------------------------------- forwarding

u32 CopyWorker::bufferBytes() { return task_ ? task_->chunkBytes() : 0; }
u64 CopyWorker::sectorsDone() { return task_ ? task_->sectorsDone() : 0; }
u32 CopyWorker::status() { return task_ ? static_cast<u32>(task_->status()) : 0; }
u64 CopyWorker::sectorsToCopy() { return task_ ? task_->sectorsToCopy() : 0; }
u64 CopyWorker::readErrors() { return task_ ? task_->readErrors() : 0; }
u64 CopyWorker::unreadableInImage() {
  if (Ref<ImageRestoreTask> restore = refCast<ImageRestoreTask>(task_)) return restore->unreadableInImage();
  // A sector image is restored by a clone of its data.
  Ref<MultiSparsaTaskImpl> clone = sourceKind_ == static_cast<s32>(kKindImage) ? refCast<MultiSparsaTaskImpl>(task_)
                                                                               : nullptr;
  return clone ? clone->knownUnreadable() : 0;
}
u64 CopyWorker::writeErrors(u32 t) { return task_ ? task_->writeErrors(t) : 0; }
u64 CopyWorker::totalWriteErrors() { return task_ ? task_->totalWriteErrors() : 0; }
u64 CopyWorker::verifyErrors(u32 t) { return task_ ? task_->verifyErrors(t) : 0; }
u64 CopyWorker::totalVerifyErrors() { return task_ ? task_->totalVerifyErrors() : 0; }
u64 CopyWorker::sectorsWritten(u32 t) { return task_ ? task_->sectorsWritten(t) : 0; }
bool CopyWorker::targetFailed(u32 t) { return task_ ? task_->targetFailed(t) : false; }
bool CopyWorker::verifyEnabled() { return task_ ? task_->verifyEnabled() : false; }
bool CopyWorker::isFinished() { return task_ ? task_->isFinished() : false; }
bool CopyWorker::copyPassDone() { return task_ ? task_->copyPassDone() : false; }
bool CopyWorker::verifyStarted() { return task_ ? task_->verifyStarted() : false; }
void CopyWorker::pause() {
  if (task_) task_->pause();
}
void CopyWorker::abort() {
  if (task_) task_->abort();
}
void CopyWorker::resume() {
  if (task_) task_->resume();
}
u32 CopyWorker::errorCode() {
  // The set-up's own refusal (a wipe that failed, a copy refused before it
  // began) wins over a task's code.
  if (setupError_ != 0 || !task_) return setupError_;
  // The first code a task reports stays: a task aborted after its error
  // answers 0 from then on, and the copy would read as clean.
  const u32 code = static_cast<u32>(task_->errorCode());
  if (taskError_ == 0) taskError_ = code;
  return taskError_;
}

// ---------------------------------------------------------------- plain fields

Ref<TVector<Ref<Drive>>> CopyWorker::targets() {
  Ref<TVector<Ref<Drive>>> v = TVector<Ref<Drive>>::create();
  for (const Ref<Drive>& t : targets_) v->append(t);
  return v;
}
std::vector<s32> CopyWorker::targetPartitions() { return targetPartitions_; }
Ref<Drive> CopyWorker::sourceDrive() { return sourceDrive_; }
s32 CopyWorker::sourcePartition() { return sourcePartition_; }
void CopyWorker::setResizeFlag(bool on) { resizeFlag_ = on; }
void CopyWorker::setResizePlan(bool resize, Ref<TList<AreaInfo>> plan) {
  resizeFlag_ = resize;
  resizePlan_ = std::move(plan);
}
std::vector<u64> CopyWorker::targetSizes() { return targetSizes_; }
u64 CopyWorker::sourceStart() { return sourceStart_; }
std::vector<u64> CopyWorker::targetStarts() { return targetStarts_; }
void CopyWorker::setImageElement(s32 element) { imageElement_ = element; }
void CopyWorker::setImageElementArea(u64 tagId) { imageElementTag_ = tagId; }
s32 CopyWorker::imageElement() { return imageElement_; }
std::vector<s32> CopyWorker::targetDrives() { return targetDrives_; }
bool CopyWorker::hasMultipleTargets() { return targets_.size() > 1; }
bool CopyWorker::hasTask() { return static_cast<bool>(task_); }
void CopyWorker::setConfiguration(Ref<Configuration> configuration) { configuration_ = std::move(configuration); }
bool CopyWorker::declines(Ref<Object>) { return false; }

u64 CopyWorker::minTargetSize() {
  if (targetSizes_.empty()) return 0;
  return *std::min_element(targetSizes_.begin(), targetSizes_.end());
}

u64 CopyWorker::maxTargetSize() {
  if (targetSizes_.empty()) return 0;
  return *std::max_element(targetSizes_.begin(), targetSizes_.end());
}

bool CopyWorker::sourceImageExists() {
  Ref<String> name = configuration_->getStr(optSrcImageName);
  if (!name || !name->length() || !sourceDrive_) return false;
  return listsName(imagesOn(sourceDrive_, sourcePartition_, configuration_->getStr(optBaseDirectory)), name, false);
}

// Every image place is asked, not only the first: an image of this name on
// any of them would otherwise be overwritten or refused halfway.
bool CopyWorker::targetImageNameFree() {
  Ref<String> name = configuration_->getStr(optDstImageName);
  if (!name || !name->length()) return false;
  Ref<String> base = configuration_->getStr(optBaseDirectory);
  for (u32 i = 0; i < targets_.size(); ++i) {
    if (!targets_[i]) continue;
    const s32 partition = i < targetPartitions_.size() ? targetPartitions_[i] : -1;
    if (listsName(imagesOn(targets_[i], partition, base), name, true, true)) return false;
  }
  return true;
}

void CopyWorker::removeMedia() {
  if (configuration_->optionGet(optDstType) != kKindDrive) return;
  for (u32 i = 0; i < targets_.size() && i < targetStarts_.size(); ++i) {
    if (!targets_[i]) continue;
    MbrHelper::removeMediaDirect(Medium::create(targets_[i], targetStarts_[i], nullptr));
  }
}

void CopyWorker::wipeDiskStructures() {
  const bool hosted = isHostedOnWindows();
  for (u32 i = 0; i < targets_.size(); ++i) {
    Ref<BlockDev> device = targets_[i];
    if (!device) continue;
    if (targetKind_ == static_cast<s32>(kKindPartition) && (!hosted || targetPartitions_[i] != -1)) {
      // A partition that is not there is not wiped as its whole drive.
      if (targetPartitions_[i] < 0) continue;
      device = targets_[i]->partition(static_cast<u32>(targetPartitions_[i]));
      if (!device) continue;
    }
    MbrHelper::annihilateDiskStructures(Medium::create(device, kWholeDevice, nullptr));
  }
}

// ---------------------------------------------------------------- option sets

void CopyWorker::resetOptions() {
  Configuration& c = *configuration_;
  c.setNum(37, 1);
  c.setNum(38, 1);
  c.setNum(32, 0);
  c.setNum(16, 0);
  c.setNum(26, 0);
  c.setNum(33, 0);
  c.setNum(34, 128);
  c.setNum(0, 0);
  c.setNum(1, 0);
  c.setNum(2, 0);
  c.setNum(4, 1);
  c.setNum(5, 1);
  c.setNum(6, 1);
  c.setNum(30, 1);
  c.setNum(31, 1);
  c.setNum(50, 0);
  c.setNum(3, 0);
  for (u32 id = 9; id <= 14; ++id) c.setNum(id, 1);
  c.setNum(15, 0);
  for (u32 id = 19; id <= 24; ++id) c.setNum(id, 1);
  c.setNum(25, 0);
  c.setNum(29, 256);
  c.setNum(52, 0);
  c.setNum(36, 1);
  c.setEnabled(36, false);
  c.setNum(36, 1);
  c.setEnabled(16, false);
  c.setEnabled(26, false);
  c.setNum(58, 0);
  c.setNum(59, 0);
}

void CopyWorker::applyOptionDefaults() {
  Configuration& c = *configuration_;
  c.setEnabled(36, false);
  c.setNum(36, 1);
  c.setNum(51, 0);
  if (isHostedOnWindows()) {
    c.setNum(7, 1);
    c.setNum(8, 0);
  }
  c.setNum(0, 0);
  c.setNum(2, 0);
  c.setNum(4, 1);
  // Rule 5: the first target on another entry than the source, and no
  // entry used twice among several targets.
  bool other = !targetDrives_.empty() && targetDrives_[0] != sourceDriveIndex_;
  std::set<s32> distinct(targetDrives_.begin(), targetDrives_.end());
  if (targetDrives_.size() > 1 && distinct.size() != targetDrives_.size()) other = false;
  c.setNum(5, other ? 1 : 0);
  c.setNum(30, 0);
  c.setNum(6, 1);
  static constexpr u32 kBits[7] = {0, 1, 2, 3, 9, 8, 24};
  auto rule9 = [&](u32 first, const Ref<Drive>& d) {
    for (u32 k = 0; k < 7; ++k) {
      const u32 bit = 1u << kBits[k];
      c.setEnabled(first + k, d && (d->supportedFlags() & bit) != 0);
      c.setNum(first + k, d && (d->flags() & bit) != 0 ? 1 : 0);
    }
  };
  rule9(9, sourceDrive_);
  c.setNum(16, 0);
  c.setNum(17, 0);
  u64 srcCount = sourceDrive_ ? sourceDrive_->blockCount() : 0;
  if (sourceKind_ == static_cast<s32>(kKindPartition) && sourcePartition_ != -1 && sourceDrive_) {
    Ref<DrivePartition> p = sourceDrive_->partition(static_cast<u32>(sourcePartition_));
    srcCount = p ? p->blockCount() : 0;
  }
  c.setNum(18, sourceKind_ == static_cast<s32>(kKindImage) || srcCount == 0 ? 0 : srcCount - 1);
  rule9(19, targets_.empty() ? Ref<Drive>() : targets_[0]);
  c.setNum(26, 0);
  c.setNum(27, 0);
  const u64 largest = maxTargetSize();
  c.setNum(28, targetKind_ == static_cast<s32>(kKindImage) || largest == 0 ? 0 : largest - 1);
  if (!(sourceKind_ == static_cast<s32>(kKindDrive) && targetKind_ == static_cast<s32>(kKindDrive)))
    c.setEnabled(32, false);
  c.setNum(32, 0);
  c.setNum(29, 256);
  c.setEnabled(33, false);
  c.setNum(33, 0);
  c.setNum(34, 0);
  c.setNum(3, 1);
  c.setEnabled(3, false);
}

}  // namespace Orvane14
