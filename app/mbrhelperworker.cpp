#include "app/mbrhelperworker.h"

#include "app/chsgeometry.h"
#include "app/configuration.h"
#include "app/kivhw.h"
#include "engine/fs/filesystem.h"
#include "engine/io/blockviews.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"
#include "platform/core/sys.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

MbrHelperWorker::MbrHelperWorker(const MbrHelperOptions& options, const std::vector<u32>& targetDrives,
                                 const std::vector<u64>& volumeOffsets, Ref<Object> reserved, u32 targetType,
                                 Ref<CopySource> source)
    : options_(options),
      drives_(targetDrives),
      offsets_(volumeOffsets),
      reserved_(std::move(reserved)),
      targetType_(targetType),
      source_(std::move(source)) {}

Ref<MbrHelperWorker> MbrHelperWorker::create(const MbrHelperOptions& options, const std::vector<u32>& targetDrives,
                                             const std::vector<u64>& volumeOffsets, Ref<Object> reserved,
                                             u32 targetType, Ref<CopySource> source) {
  if (targetDrives.size() != volumeOffsets.size()) return nullptr;
  return Ref<MbrHelperWorker>(
      new MbrHelperWorker(options, targetDrives, volumeOffsets, std::move(reserved), targetType, std::move(source)));
}

u32 MbrHelperWorker::run() {
  const size_t n = drives_.size();
  requests_.assign(n, options_);
  results_.assign(n, MbrHelperOptions{});
  failures_.assign(n, std::string());
  failed_.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    Ref<Drive> drive = KivHW::drive(drives_[i]);
    // Unreached until its steps have answered.
    failed_[i] = true;
    if (!drive) continue;
    // A target's boot structures change whole: a forced end of the program
    // waits until they have.
    ForcedEndHold hold;
    // The table the copy wrote is on the disk before anything of it is
    // changed, and every change reaches the disk when it is made; a table
    // held back in memory would be lost with the process.
    if (!drive->beginWriteThrough()) {
      StdIO::stdOutPrinter()->print("ERROR: block 0 not written to ").print(drive->deviceName()).print(", no boot repair").endl();
      continue;
    }
    // The options dialog could propose a geometry for the first target
    // only: with several, each gets the one of its own drive, unless the
    // user gave one for all.
    if (n > 1 && requests_[i].chsMode != chsModeUser) {
      const MbrHelperOptions given = requests_[i];
      driveGeometry(drive, requests_[i]);
      requests_[i].chsCylinders[chsModeUser] = given.chsCylinders[chsModeUser];
      requests_[i].chsHeads[chsModeUser] = given.chsHeads[chsModeUser];
      requests_[i].chsSectors[chsModeUser] = given.chsSectors[chsModeUser];
    }
    // The options dialog could propose a type and a size for one target
    // only; with several partition targets each gets what its own file
    // system asks for.
    if (n > 1 && targetType_ == kKindPartition) {
      u32 type = 0;
      u64 size = 0;
      MbrHelper::getRecommendedSettings(source_, Medium::create(drive, offsets_[i], String::create()), &type, &size);
      requests_[i].partitionType = type;
      requests_[i].newSize = size;
    }
    // The volumes the steps are meant to mend are those the copy gave a
    // FAT or NTFS file system. A volume whose boot sector the copy could
    // not write holds none now, and the steps would pass it over as one
    // with nothing of theirs; counted against the source, it is missed.
    // Where the source cannot tell, the target as it stands before the
    // steps (which could leave a boot sector that no longer reads as one)
    // is the measure.
    const MbrHelperOptions& q = requests_[i];
    const bool bootSectorSteps = q.adjustBSOffset || q.adjustBSCHS || q.changeTargetVolumeID;
    s64 meant = 0;
    if (bootSectorSteps) {
      meant = copiedFatOrNtfsVolumes(source_, offsets_[i] == kAllOnes64);
      if (meant < 0) meant = fatOrNtfsVolumes(drive, offsets_[i]);
    }
    results_[i] =
        MbrHelper::process(source_, Medium::create(drive, offsets_[i], String::create()), requests_[i], &failures_[i]);
    drive->endWriteThrough();
    const MbrHelperOptions& r = results_[i];
    const bool volumeMissing = bootSectorSteps && fatOrNtfsVolumes(drive, offsets_[i]) < meant;
    failed_[i] = (q.adjustPartitionType && !r.adjustPartitionType) || (q.resizePartition && !r.resizePartition) ||
                 (q.adjustMBRCHS && !r.adjustMBRCHS) || (q.changeMBRWinIDAndBCD && !r.changeMBRWinIDAndBCD) ||
                 (q.adjustBSOffset && meant > 0 && !r.adjustBSOffset) || volumeMissing;
    if (volumeMissing && failures_[i].empty()) failures_[i] = "a FAT or NTFS volume of its copy does not read as one";
  }
  return 0;
}

bool MbrHelperWorker::anyFailed() const noexcept {
  for (bool f : failed_)
    if (f) return true;
  return false;
}

namespace {

bool fatOrNtfsOn(const Ref<BlockDev>& volume) {
  Ref<FileSystem> fs = volume ? probeFileSystem(volume) : nullptr;
  const s32 type = fs ? fs->fileSystemType() : kFsNone;
  return type >= kFsFat12 && type <= kFsNtfs;
}

// The volumes of a table that boot repair's steps look at: neither the
// extended containers nor the entries that stand for free space, the whole
// disk or a volume without a table.
bool isDataVolume(const Ref<Partition>& p) {
  if (!p || p->isExtended()) return false;
  const u8 t = p->type();
  return t != kPseudoTypeFree && t != kPseudoTypeWholeDisk && t != kPseudoTypeSuperFloppy;
}

bool namesFatOrNtfs(const Ref<String>& name) {
  if (!name || name->length() == 0) return false;
  for (FileSystemType t = kFsFat12; t <= kFsNtfs; ++t)
    if (name->equals(fileSystemTypeName(t))) return true;
  return false;
}

s64 fatOrNtfsVolumesOf(const Ref<Disk>& disk, u64 start) {
  if (!disk) return 0;
  if (start != kAllOnes64) {
    Ref<Partition> p = findPartitionByStart(disk, start);
    return p && !p->isExtended() && fatOrNtfsOn(p) ? 1 : 0;
  }
  s64 n = 0;
  for (u32 i = 0; i < disk->partitionCount(); ++i) {
    Ref<Partition> p = disk->partition(i);
    if (isDataVolume(p) && fatOrNtfsOn(p)) ++n;
  }
  return n;
}

}  // namespace

s64 fatOrNtfsVolumes(const Ref<BlockDev>& drive, u64 start) {
  return fatOrNtfsVolumesOf(drive ? Disk::create(drive, String::create()) : nullptr, start);
}

s64 copiedFatOrNtfsVolumes(const Ref<CopySource>& source, bool wholeTarget) {
  if (!source) return -1;
  if (Ref<CopySourceDevice> device = source->asDevice()) {
    Ref<Medium> medium = device->medium();
    Ref<BlockDev> dev = medium ? medium->device() : nullptr;
    if (!dev) return -1;
    const bool wholeSource = medium->volumeOffset() == kAllOnes64;
    // A volume copied onto a whole drive lies at its start, outside any
    // table entry, and a drive never lands in one volume.
    if (wholeSource != wholeTarget) return -1;
    // A drive formatted without a table has no entry for the steps; its
    // boot code is not read as one.
    if (wholeSource) return fatOrNtfsVolumesOf(sourcePartitionTable(medium, dev), kAllOnes64);
    return fatOrNtfsOn(WindowBlockDev::create(dev, false, medium->volumeOffset(), kAllOnes64)) ? 1 : 0;
  }
  Ref<CopySourceImage> image = source->asImage();
  Ref<TList<AreaInfo>> areas = image ? image->analyzeAreas() : nullptr;
  if (!areas) return -1;
  // A restore of one element lands in one volume, that of the whole image
  // on a whole drive.
  const bool oneElement = image->element() != kAllOnes32;
  if (oneElement == wholeTarget) return -1;
  s64 n = 0;
  for (const AreaInfo& a : *areas) {
    if (a.areaType != kAreaPartition || (oneElement && a.tagId != image->element())) continue;
    if (namesFatOrNtfs(a.fileSystemName)) ++n;
  }
  return n;
}

}  // namespace Orvane14
