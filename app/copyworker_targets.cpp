// The copy worker's target queries (sizes, names as the user gave them),
// the image-name checks on the image places, the boot repair after the copy
// and the clean-up of the targets' disk structures.
#include "app/copyworker.h"

#include <algorithm>

#include "app/copyworker_detail.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/mbrhelperworker.h"
#include "bootrepair/mbrhelper.h"
#include "engine/fs/copysource.h"
#include "engine/fs/filesystem.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"
#include "imaging/tasks/imagingcopytask.h"
#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/partition_table.h"
#include "platform/core/sys.h"

namespace Orvane14 {

using copyworker::kWholeDevice;
using copyworker::out;

namespace {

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
  bool skipped = false;
  for (u32 i = 0; i < targets_.size() && i < targetDrives_.size() && i < targetStarts_.size(); ++i) {
    const Ref<Drive>& t = targets_[i];
    if (!t || targetDrives_[i] < 0) continue;
    // A target whose copy went wrong keeps what the copy left: steps over
    // volumes that were not written whole could not mend them. It is
    // named, so that no one takes it for repaired.
    if (!targetCopiedCleanly(i)) {
      if (failed) failed->push_back(nameForUser(t)->str() + ": its copy had errors, it was left as copied");
      skipped = true;
      continue;
    }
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
  if (drives.empty()) return ok && !skipped;
  MbrHelperOptions record;
  record.changeMBRWinIDAndBCD = newSignature ? 1 : 0;
  record.adjustBSOffset = moveVolumes ? 1 : 0;
  record.chsMode = chsModeLba;
  record.chsCylinders[0] = 1;
  record.chsHeads[0] = 255;
  record.chsSectors[0] = 63;
  Ref<MbrHelperWorker> repair =
      MbrHelperWorker::create(record, drives, offsets, nullptr, static_cast<u32>(targetKind_), createCopySources());
  if (!repair) return false;
  repair->run();
  bool repaired = ok && !skipped;
  for (u32 i = 0; i < repair->results().size() && i < chosen.size(); ++i) {
    // The worker's own rule: a step that failed, or a volume the copy made
    // that the steps could not mend.
    if (i >= repair->failedTargets().size() || !repair->failedTargets()[i]) continue;
    const std::string& why = i < repair->failures().size() ? repair->failures()[i] : std::string();
    if (failed) failed->push_back(nameForUser(chosen[i])->str() + (why.empty() ? "" : ": " + why));
    repaired = false;
  }
  return repaired;
}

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

}  // namespace Orvane14
