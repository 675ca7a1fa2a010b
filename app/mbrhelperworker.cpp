#include "app/mbrhelperworker.h"

#include "app/chsgeometry.h"
#include "app/configuration.h"
#include "app/kivhw.h"
#include "engine/fs/filesystem.h"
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
    // Told before the step, which could leave a boot sector that no
    // longer reads as one.
    const bool mendable = requests_[i].adjustBSOffset && holdsFatOrNtfs(drive, offsets_[i]);
    results_[i] =
        MbrHelper::process(source_, Medium::create(drive, offsets_[i], String::create()), requests_[i], &failures_[i]);
    drive->endWriteThrough();
    const MbrHelperOptions& q = requests_[i];
    const MbrHelperOptions& r = results_[i];
    failed_[i] = (q.adjustPartitionType && !r.adjustPartitionType) || (q.resizePartition && !r.resizePartition) ||
                 (q.adjustMBRCHS && !r.adjustMBRCHS) || (q.changeMBRWinIDAndBCD && !r.changeMBRWinIDAndBCD) ||
                 (mendable && !r.adjustBSOffset);
  }
  return 0;
}

bool MbrHelperWorker::anyFailed() const noexcept {
  for (bool f : failed_)
    if (f) return true;
  return false;
}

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

}  // namespace Orvane14
