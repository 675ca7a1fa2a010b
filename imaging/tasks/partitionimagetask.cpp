#include "imaging/tasks/partitionimagetask.h"

#include <algorithm>

#include "engine/enginelog.h"
#include "engine/fs/volumeinfo.h"
#include "engine/io/blockviews.h"
#include "imaging/tasks/areaenumerators.h"
#include "imaging/tasks/imagesize.h"
#include "imaging/tasks/streamverifier.h"

namespace Orvane14 {

namespace {

constexpr u8 kNtfsType = 0x07;
constexpr u64 kBootPartitionBytes = 0x6400000;  // 100 MiB in use at most

}  // namespace

Ref<PartitionImageTask> PartitionImageTask::create(Ref<Medium> source, Ref<PMem> transferBuffer,
                                                   Ref<TList<Ref<ImageStore>>> targets,
                                                   Ref<BackupSettings> settings) {
  if (!source || !source->device() || !transferBuffer || !targets || !settings) return nullptr;
  return Ref<PartitionImageTask>(
      new PartitionImageTask(std::move(source), std::move(transferBuffer), std::move(targets), std::move(settings)));
}

PartitionImageTask::PartitionImageTask(Ref<Medium> source, Ref<PMem> transferBuffer,
                                       Ref<TList<Ref<ImageStore>>> targets, Ref<BackupSettings> settings)
    : ImageCopyTaskBase(targets->count(), kAllOnes32),
      source_(std::move(source)),
      targets_(std::move(targets)),
      settings_(std::move(settings)),
      transferBuffer_(std::move(transferBuffer)) {
  sourceDevice_ = source_->device();
  volumeOffset_ = source_->volumeOffset();
  // The analysis and the areas read through a view that fails every read
  // once the task is aborted: an analysis of a slow source then ends within
  // a read, and the worker reaches its end.
  analysisDevice_ = StoppableBlockDev::create(sourceDevice_, [this] { return isCancelled(); });
  disk_ = Disk::create(analysisDevice_, String::create());
  // A table entry's start is 32 bits: only an offset below 2^32 can match.
  for (u32 i = 0; disk_ && volumeOffset_ != kAllOnes64; ++i) {
    Ref<Partition> p = disk_->partition(i);
    if (!p) break;
    if (p->startSector() == volumeOffset_) {
      sourcePartition_ = p;
      break;
    }
  }
}

void PartitionImageTask::release() {
  if (sourceDevice_) sourceDevice_->setDmaMemory(nullptr);
  sourceDevice_ = nullptr;
  targets_ = nullptr;
  transferBuffer_ = nullptr;
}

void PartitionImageTask::releaseAfterAbort() { release(); }

void PartitionImageTask::addRaw(u64 first, Ref<BlockDev> window, u32 type) {
  ImageArea a;
  a.first = first;
  a.device = window;
  a.fileSystem = RawFileSystem::create(window);
  a.usedAreas = a.fileSystem;
  a.type = type;
  a.usedAreas->reset(false);
  areas_.push_back(std::move(a));
}

void PartitionImageTask::adjustPartition(ImageArea& area, const Ref<BlockDev>& volume, u64 s, bool bootCandidate) {
  Ref<VolumeInfo> info = VolumeInfo::create(volume);
  if (info && !settings_->getCopySwapFiles()) {
    RangeVector ranges;
    for (const char* f : {"/hiberfil.sys", "/pagefile.sys"}) {
      u32 error = 0;
      Ref<TList<SectorRun>> runs = info->fileExtents(String::create(f), &error);
      if (!runs) continue;
      std::vector<FileRun> fr;
      for (const SectorRun& r : *runs) fr.push_back(FileRun{r.start, r.count});
      appendFileRanges(ranges, &fr);
    }
    if (!ranges.empty()) {
      const u64 left = totalRangeLength(ranges);
      area.usedAreas = MinusEnumerator::create(area.fileSystem, VectorAreaEnumerator::create(std::move(ranges)));
      setSectorsToCopy(sectorsToCopy() > left ? sectorsToCopy() - left : 0);
    }
  }
  if (info && bootCandidate && volumeOffset_ != kAllOnes64 && info->fileSystemName() &&
      info->fileSystemName()->equals("NTFS") && volume->blockSize() != 0) {
    const u64 total = info->totalSectors(), free = info->freeSectors();
    const u64 used = total > free ? total - free : 0;
    if (used < kBootPartitionBytes / volume->blockSize() && info->exists(String::create("/bootmgr"))) {
      elog(kLogInfo)->print("Found boot partition at ").hex().print(s).endl();
      bootPartitionStart_ = s;
    }
  }
  if (s == bootPartitionStart_) area.type = kImageAreaBootPartition;
}

void PartitionImageTask::buildAreas() {
  for (u32 i = 0; i < targetCount(); ++i) {
    // A target that failed in an earlier run: nothing is written again.
    if (target(i).failureCode.load(std::memory_order_relaxed) != 0) return;
  }
  const bool skipUnused = settings_->getSkipUnused();
  auto fileSystemOf = [&](ImageArea& a, const Ref<BlockDev>& window, bool probe) {
    a.device = window;
    a.fileSystem = probe ? probeFileSystem(window) : RawFileSystem::create(window);
    a.usedAreas = a.fileSystem;
    if (settings_->getDefragInfo()) {
      a.offsetProvider = a.fileSystem->createOffsetProvider(0, 0);
      if (a.offsetProvider) a.fileSystem->setMaxGap(0);
    }
  };

  Ref<TVector<Ref<Partition>>> parts = disk_ && disk_->partition(0) && disk_->partitionCount() > 0
                                           ? sortedPartitions(disk_)
                                           : nullptr;
  if (!parts || parts->count() == 0) {
    // No partition table: the whole device is one volume.
    Ref<BlockDev> window = WindowBlockDev::create(analysisDevice_, false, 0, kAllOnes64);
    ImageArea a;
    a.first = 0;
    a.type = kImageAreaPartition;
    fileSystemOf(a, window, skipUnused);
    // Its page and hibernation files are left out as a partition's are.
    adjustPartition(a, window, 0, false);
    a.usedAreas->reset(skipUnused);
    areas_.push_back(std::move(a));
    return;
  }
  if (hasDynamicDiskPartition(disk_)) {
    // The volumes of a dynamic disk are not where the table says: every
    // sector is stored.
    settings_->setSkipUnused(false);
    settings_->setCopyFreeAreas(true);
  }
  const bool copyFree = settings_->getCopyFreeAreas();
  const bool usedOnly = settings_->getSkipUnused();
  u64 lastEnd = 0;
  if (!copyFree) {
    // Up to the lowest start, so that the boot area never overlaps a
    // partition whatever the order of the table's entries.
    addRaw(0, WindowBlockDev::create(disk_, false, 0, parts->at(0)->startSector()), kImageAreaBoot);
  }
  for (u32 i = 0; i < parts->count(); ++i) {
    const Ref<Partition> p = parts->at(i);
    if (!p) continue;
    if (!copyFree && p->isLogical()) {
      const u64 ebr = p->tableSector();
      addRaw(ebr, WindowBlockDev::create(disk_, false, ebr, 1), kImageAreaRaw);
    }
    if (!p->isPrimary() && !p->isLogical()) continue;  // extended containers
    const u64 s = p->startSector(), n = p->blockCount();
    if (volumeOffset_ == kAllOnes64 || volumeOffset_ == s) {
      if (copyFree && lastEnd < s) addRaw(lastEnd, WindowBlockDev::create(disk_, false, lastEnd, s - lastEnd), kImageAreaRaw);
      Ref<BlockDev> window = WindowBlockDev::create(p, false, 0, kAllOnes64);
      ImageArea a;
      a.first = s;
      a.type = kImageAreaPartition;
      fileSystemOf(a, window, true);
      adjustPartition(a, window, s, p->isPrimary() && p->type() == kNtfsType);
      a.usedAreas->reset(usedOnly);
      areas_.push_back(std::move(a));
    }
    lastEnd = s + n;
  }
  if (copyFree && volumeOffset_ == kAllOnes64 && disk_->blockCount() > lastEnd)
    addRaw(lastEnd, WindowBlockDev::create(disk_, false, lastEnd, kAllOnes64), kImageAreaRaw);
}

u32 PartitionImageTask::run() {
  setVerifyRunning(false);
  setState(ImageTaskState::Preparing);
  bootPartitionStart_ = kAllOnes64;
  areas_.clear();
  setSectorsToCopy(estimateImageSize(Medium::create(analysisDevice_, volumeOffset_, nullptr),
                                      settings_->getSkipUnused(), settings_->getCopyFreeAreas()));
  if (!isCancelled()) buildAreas();
  setSectorsDone(0);
  setState(ImageTaskState::Copying);
  bool written = false;
  {
    Ref<ImageWritePlan> plan = ImageWritePlan::create(Ref<ImageCopyTaskBase>(this), settings_, sourceDevice_,
                                                      transferBuffer_, targets_);
    // An image is made whole or not at all: a run that fails or is stopped
    // leaves its name free.
    if (plan) plan->setAllOrNothing();
    // A plan that refused every target (no room, no folder) writes
    // nothing: the copy pass never ran.
    if (plan && plan->anyUsable() && !isCancelled()) {
      for (const ImageArea& a : areas_) {
        if (!plan->writeArea(a) && isCancelled()) break;
      }
      if (!isCancelled()) plan->rescuePass();
      written = !isCancelled();
      // The images become images here; any other goes with the plan.
      if (written) plan->commitImages();
    }
  }
  if (written && settings_->getVerify()) {
    setSectorsDone(0);
    setReadErrors(0);
    setState(ImageTaskState::Verifying);
    Ref<StreamVerifier> verifier =
        StreamVerifier::create(Ref<ImageCopyTaskBase>(this), settings_, sourceDevice_, transferBuffer_, targets_);
    if (verifier) {
      for (const ImageArea& a : areas_) verifier->verifyArea(a);
      setVerifyRunning(verifier->ok() && !isCancelled());
    }
  }
  // An aborted run is neither done nor at 100 %: the program must not take
  // a cut image for a whole one.
  if (written && !isCancelled()) {
    setCopyPassDone(true);
    const u64 top = std::max(sectorsDone(), sectorsToCopy());
    setSectorsDone(top);
    setSectorsToCopy(top);
  }
  settleRefusal();
  release();
  setState(ImageTaskState::Done);
  return 0;
}

}  // namespace Orvane14
