/*
 * Carries out the requested boot repair steps on a copied disk or volume. The run opens the
 * target, finds its partition by start sector when a single volume is meant, settles one CHS
 * geometry and then goes through the table, signature and boot-sector steps, putting each result
 * in place of its request flag. A volume target confines the boot-sector steps to that partition,
 * while a whole-disk target sends them over the disk's partitions; some table steps accept only
 * one of the two kinds. Steps read their blocks afresh, so a later step works on what an earlier
 * one wrote. The geometry must be chosen before any step that uses CHS values.
 */
#include "bootrepair/mbrhelperimpl.h"

#include <algorithm>
#include <mutex>

#include "bootrepair/bootsectorio.h"
#include "engine/enginelog.h"
#include "engine/fat/fatdefs.h"
#include "engine/io/blockviews.h"
#include "platform/core/le.h"
#include "engine/partition/bootsector.h"
#include "engine/partition/parttypes.h"

namespace Orvane14 {

using namespace bootrepair;

namespace {

// A CHS address has six bits for a sector number that counts from 1, hence at most 63.
constexpr u32 kMaxSectorsPerTrack = 63;
constexpr u32 kMaxHeads = 255;
// Also the size of the stack buffer in changeTargetVolumeID, which refuses a longer ID.
constexpr u32 kMaxVolumeIdBytes = 64;

// Entries of these types are passed over by the CHS step and by the hidden-sectors step of a whole
// disk.
bool isPseudoPartitionType(u8 t) {
  return t == kPseudoTypeFree || t == kPseudoTypeWholeDisk || t == kPseudoTypeSuperFloppy;
}

// The entry at `position` of a table sector, and its write-back; a
// position past the four slots is taken as the last.
u32 slotOf(u32 position) { return std::min<u32>(position, kMbrEntryCount - 1); }
// A change to the returned entry goes into the sector with putEntry, and from there to the disk
// with writeBlock.
MbrEntry entryIn(const std::vector<u8>& sector, u32 position) {
  return mbrEntryAt(mbrEntries(sector.data()), slotOf(position));
}
void putEntry(std::vector<u8>& sector, u32 position, const MbrEntry& e) {
  putMbrEntry(mbrEntries(sector.data()), slotOf(position), e);
}

// Reads the table sector at block `at` of `disk` into `sector` (a block
// buffer); false, logged, when it cannot be read or is no table.
bool readTable(BlockDev& disk, u64 at, std::vector<u8>& sector) {
  // An empty buffer counts as a failed read, so callers can hand over the result of blockBuffer
  // without testing it.
  if (sector.empty() || !readBlock(disk, at, sector, "partition table")) return false;
  if (sector.size() < kMbrSectorBytes || !hasBootSignature(sector.data())) {
    elog(kLogWarning)->print("Invalid partition table").endl();
    return false;
  }
  return true;
}

// Held in a function so that it is constructed at first use, whatever the order in which static
// objects are initialised.
Ref<RandomInt>& generator() {
  static Ref<RandomInt> g;
  return g;
}
std::once_flag generatorOnce;

}  // namespace

// call_once lets threads that ask at the same moment share one generator; a creation that throws
// is tried again by the next caller.
Ref<RandomInt> MbrHelper::random() {
  std::call_once(generatorOnce, [] { generator() = Random::create(); });
  return generator();
}

// Going through random() creates the generator first, so a later first use cannot replace the
// seeded one.
void MbrHelper::seedRandom(u32 seed) { random()->seed(seed); }

Chs ChsGeometry::chsOf(u64 lba) const noexcept {
  return lbaToChs(lba, effectiveHeads(), sectors);
}

MBRHelperImpl::MBRHelperImpl(Ref<CopySource> source, Ref<Medium> target, Ref<Disk> targetDisk,
                             Ref<Partition> sourcePartition, Ref<Partition> targetPartition)
    : source_(std::move(source)),
      target_(std::move(target)),
      disk_(std::move(targetDisk)),
      sourcePartition_(std::move(sourcePartition)),
      targetPartition_(std::move(targetPartition)) {
  // Called for its effect alone: the shared generator exists before any step draws from it.
  MbrHelper::random();
}

Ref<MBRHelperImpl> MBRHelperImpl::create(Ref<CopySource> source, Ref<Medium> target, Ref<Disk> targetDisk,
                                         Ref<Partition> sourcePartition, Ref<Partition> targetPartition) {
  return Ref<MBRHelperImpl>(new MBRHelperImpl(std::move(source), std::move(target), std::move(targetDisk),
                                              std::move(sourcePartition), std::move(targetPartition)));
}

void MBRHelperImpl::chooseGeometry(const MbrHelperOptions& options) {
  // Reset first, so a refused mode or geometry leaves it unset: the two CHS steps then fail, while
  // a resize goes on without touching the CHS fields.
  geometry_ = ChsGeometry{};
  const u32 mode = options.chsMode;
  // Tested before the mode is used as an index: the arrays have four places, 0 to 3.
  if (mode > chsModeUser) {
    elog(kLogWarning)->print("CHS mode ").print(mode).print(" unknown; target CHS not set").endl();
    return;
  }
  const u32 heads = options.chsHeads[mode];
  const u32 sectors = options.chsSectors[mode];
  if (heads > kMaxHeads || sectors > kMaxSectorsPerTrack) {
    elog(kLogWarning)->print("CHS geometry does not fit the CHS fields; target CHS not set").endl();
    return;
  }
  geometry_ = ChsGeometry{options.chsCylinders[mode], heads, sectors, 1};
}

// ---- partition-table steps ----

bool MBRHelperImpl::adjustPartitionType(u32 type) {
  elog(kLogInfo)->print("adjustPartitionType; type: ").hex().print(type).endl();
  // A whole-disk target names no single entry to change. A type above 0xFF would be cut by the
  // cast to a byte: 0x107 would be written as 0x07.
  if (!targetPartition_ || type > 0xFF) return false;
  // Type 0 empties the slot and an extended type makes the entry a link of
  // the chain: either would lose the volume.
  if (type == 0 || isExtendedPartitionType(static_cast<u8>(type)) || targetPartition_->isExtended()) {
    elog(kLogWarning)->print("Partition type ").hex().print(type).print(" not written: it would lose the volume").endl();
    return false;
  }
  std::vector<u8> sector = blockBuffer(*disk_);
  const u64 at = targetPartition_->tableSector();
  if (!readTable(*disk_, at, sector)) return false;
  // The whole block goes back to the disk, so the other slots and any boot code in it are kept as
  // they were read.
  MbrEntry entry = entryIn(sector, targetPartition_->entryPosition());
  entry.setType(static_cast<u8>(type));
  putEntry(sector, targetPartition_->entryPosition(), entry);
  return writeBlock(*disk_, at, sector, "partition table");
}

bool MBRHelperImpl::resizePartition(u64 newSize) {
  elog(kLogInfo)->print("MBRHelperImpl::resizePartition: ").hex().print(newSize).endl();
  // The table entry holds its sector count in 32 bits; a larger size would be cut by the cast
  // further down.
  if (!targetPartition_ || newSize > kAllOnes32 || targetPartition_->isExtended()) return false;
  if (newSize == 0) {
    elog(kLogWarning)->print("Partition size 0 refused").endl();
    return false;
  }
  std::vector<u8> sector = blockBuffer(*disk_);
  const u64 at = targetPartition_->tableSector();
  if (!readTable(*disk_, at, sector)) return false;
  MbrEntry entry = entryIn(sector, targetPartition_->entryPosition());
  // An equal size is refused as well: for an entry of 2048 sectors, 2048 returns false and 2047
  // goes on.
  if (newSize >= entry.count()) return false;  // the step only shrinks

  // A partition smaller than its file system would cut the volume.
  Ref<FileSystem> fs;
  const FileSystemType type = probeType(targetPartition_, false, &fs);
  if (type != kFsNone && fs) {
    // The exact need is still accepted: with 1000 sectors needed, 999 is refused and 1000 is
    // written. Without a recognised file system there is no need to compare with.
    const u64 needed = fileSystemSectors(*targetPartition_, type, fs);
    if (newSize < needed) {
      elog(kLogWarning)
          ->print("Partition size ")
          .hex()
          .print(newSize)
          .print(" refused: the file system needs ")
          .hex()
          .print(needed)
          .endl();
      return false;
    }
  }

  entry.setCount(static_cast<u32>(newSize));
  // The last sector is inclusive: a start of 2048 and a size of 1000 end at sector 3047. Without a
  // geometry, or on a disk of kLbaTypeStart blocks or more, the entry keeps its old last CHS.
  if (geometry_.isSet() && disk_->blockCount() < kLbaTypeStart) {
    entry.setLastChs(geometry_.chsOf(u64{targetPartition_->startSector()} + newSize - 1));
  }
  putEntry(sector, targetPartition_->entryPosition(), entry);
  // From here on the entry on the disk has the new count, so a false return further down does not
  // mean an unchanged table.
  if (!writeBlock(*disk_, at, sector, "partition table")) return false;

  std::vector<u8> boot = blockBuffer(*disk_);
  if (!readBlock(*targetPartition_, 0, boot, "boot sector")) return false;
  if (bootsector::isNtfs(boot)) {
    // NTFS keeps a copy of its boot sector in the partition's last sector, which the shrink has
    // moved. For 1000 sectors that is block 999, inside the old extent too because the step only
    // shrinks.
    return writeBlock(*targetPartition_, newSize - 1, boot, "boot sector copy");
  }
  return true;
}

bool MBRHelperImpl::adjustMBRCHS() {
  elog(kLogInfo)->print("adjustMBRCHS").endl();
  // This step rewrites entries across the whole disk, so it refuses a volume target.
  if (targetPartition_) return false;
  if (!geometry_.isSet()) {
    elog(kLogWarning)->print("target CHS not set").endl();
    return false;
  }
  std::vector<u8> sector = blockBuffer(*disk_);
  if (sector.empty()) return false;
  auto wanted = [](const Ref<Partition>& p) { return p && !isPseudoPartitionType(p->type()); };
  const u32 count = disk_->partitionCount();
  // Every table sector is checked before the first is written, so a bad
  // table leaves the disk as it was.
  for (u32 i = 0; i < count; ++i) {
    Ref<Partition> p = disk_->partition(i);
    if (!wanted(p)) continue;
    if (!readTable(*disk_, p->tableSector(), sector)) return false;
    if (p->tableBase() >= kAllOnes32) {
      elog(kLogError)->print("part->ptBase() too large").endl();
      return false;
    }
  }
  for (u32 i = 0; i < count; ++i) {
    Ref<Partition> p = disk_->partition(i);
    if (!wanted(p)) continue;
    // The sector is read afresh: an earlier entry may share it.
    if (!readBlock(*disk_, p->tableSector(), sector, "partition table")) return false;
    p->setChs(geometry_.cylinders, geometry_.effectiveHeads(), geometry_.sectors, 0);
    const MbrEntry e = p->tableEntry();
    // Only the two CHS fields are carried over from the partition object; type, start and count
    // stay as the sector on the disk has them.
    MbrEntry onDisk = entryIn(sector, p->entryPosition());
    onDisk.setFirstChs(e.firstChs());
    onDisk.setLastChs(e.lastChs());
    putEntry(sector, p->entryPosition(), onDisk);
    if (!writeBlock(*disk_, p->tableSector(), sector, "partition table")) return false;
  }
  return true;
}

// ---- boot-sector steps ----

template <typename Step, typename Which>
bool MBRHelperImpl::eachPartition(Step step, Which which) {
  // With a volume target the step runs on that partition alone, and `which` is not asked.
  if (targetPartition_) return step(targetPartition_);
  bool any = false;
  const u32 count = disk_->partitionCount();
  for (u32 i = 0; i < count; ++i) {
    Ref<Partition> p = disk_->partition(i);
    // The step stands first in the expression so that an earlier success cannot short-circuit it.
    // One success is enough for the result: true followed by false still returns true.
    if (p && which(p)) any = step(p) || any;
  }
  return any;
}

namespace {
// For steps that do their own sorting: the LBA patch tests the file system type, the volume ID
// step the length of the ID.
bool everyPartition(const Ref<Partition>&) { return true; }
}  // namespace

bool MBRHelperImpl::adjustBSOffset() {
  elog(kLogInfo)->print("adjustBSOffset").endl();
  if (targetPartition_) return adjustBSOffset(targetPartition_);
  // Every volume of the disk; one that could not be mended makes the step
  // fail, volumes without FAT or NTFS are not the step's to mend.
  bool any = false, failed = false;
  const u32 count = disk_->partitionCount();
  for (u32 i = 0; i < count; ++i) {
    Ref<Partition> p = disk_->partition(i);
    if (!p || p->isExtended() || isPseudoPartitionType(p->type())) continue;
    const VolumeStartResult r = setVolumeStart(p, p->startSector());
    any = any || r == VolumeStartResult::kWritten || r == VolumeStartResult::kUnchanged;
    failed = failed || r == VolumeStartResult::kFailed;
  }
  // Stricter than eachPartition: one written and one failed volume give false, one written beside
  // an unsupported one gives true, and a disk without any FAT or NTFS volume gives false.
  return any && !failed;
}

// Hidden sectors count from the start of the drive for every volume,
// logical ones too: the boot code adds them to its own sector numbers to
// read the volume by absolute address.
bool MBRHelperImpl::adjustBSOffset(const Ref<Partition>& part) {
  const VolumeStartResult r = setVolumeStart(part, part->startSector());
  trace(__LINE__);
  return r == VolumeStartResult::kWritten || r == VolumeStartResult::kUnchanged;
}

bool MBRHelperImpl::patchLBA() {
  elog(kLogInfo)->print("patchLBA").endl();
  return eachPartition([this](const Ref<Partition>& p) { return patchLBA(p); }, everyPartition);
}

bool MBRHelperImpl::patchLBA(const Ref<Partition>& part) {
  // Only the boot code of a FAT or NTFS boot sector is known to hold the
  // jump; the same four bytes elsewhere are data.
  const FileSystemType type = probeType(part, false);
  if (!isFatOrNtfs(type)) return false;
  std::vector<u8> boot = blockBuffer(*part);
  if (boot.empty() || !readBlock(*part, 0, boot, "boot sector")) return false;
  // The edit is made on a second buffer because writeBootSector takes both the block as read and
  // the changed one.
  std::vector<u8> updated = boot;
  // When there is nothing patched, nothing is written and this partition counts as not done.
  if (!bootsector::patchLbaOnly(updated)) return false;
  return writeBootSector(*part, type, boot, updated);
}

bool MBRHelperImpl::adjustBSCHS() {
  elog(kLogInfo)->print("adjustBSCHS").endl();
  // Extended partitions are left out, since they hold further tables and not a volume with a boot
  // sector of its own.
  return eachPartition([this](const Ref<Partition>& p) { return adjustBSCHS(p); },
                       [](const Ref<Partition>& p) { return p->isPrimary() || p->isLogical(); });
}

bool MBRHelperImpl::adjustBSCHS(const Ref<Partition>& part) {
  const FileSystemType type = probeType(part, false);
  trace(__LINE__);
  if (!isFatOrNtfs(type)) return false;
  if (!geometry_.isSet()) {
    elog(kLogWarning)->print("target CHS layout not set").endl();
    return false;
  }
  std::vector<u8> boot = blockBuffer(*part);
  if (boot.empty() || !readBlock(*part, 0, boot, "boot sector")) return false;
  std::vector<u8> updated = boot;
  // The same effective head count goes into the partition table in adjustMBRCHS, so table and boot
  // sector describe one geometry.
  if (!bootsector::setGeometry(updated, geometry_.effectiveHeads(), geometry_.sectors)) return false;
  return writeBootSector(*part, type, boot, updated);
}

bool MBRHelperImpl::changeTargetVolumeID() {
  elog(kLogInfo)->print("changeTargetVolumeID").endl();
  return eachPartition([this](const Ref<Partition>& p) { return changeTargetVolumeID(p); }, everyPartition);
}

bool MBRHelperImpl::changeTargetVolumeID(const Ref<Partition>& part) {
  std::vector<u8> mbr = blockBuffer(*disk_);
  // Read for the log line alone, so a failed read does not stop the step. The number printed is
  // the disk signature; the new ID is drawn further down.
  if (!mbr.empty() && readBlock(*disk_, 0, mbr, "master boot record")) {
    elog(kLogInfo)->print("Changing volume ID to ").hex().print(le::get32(&mbr[kMbrDiskSignatureOffset])).endl();
  }
  Ref<FileSystem> fs;
  probeType(part, true, &fs);
  const u32 n = fs ? fs->volumeIdLength() : 0;
  // Keeps the loop inside `id`, and turns away a partition with no file system or with one that
  // has no volume ID.
  if (n == 0 || n > kMaxVolumeIdBytes) return false;
  u8 id[kMaxVolumeIdBytes];
  Ref<RandomInt> random = MbrHelper::random();
  // Drawn anew in each call, so the volumes of a disk do not share one ID.
  for (u32 i = 0; i < n; ++i) id[i] = static_cast<u8>(random->next(255));
  return fs->setVolumeId(id, n);
}

bool MbrHelper::adjustVolumeStart(Ref<Medium> target) {
  if (!target || !target->device()) return false;
  const u64 start = target->volumeOffset() == kAllOnes64 ? 0 : target->volumeOffset();
  // Tested first so that the window made next begins inside the device.
  if (start >= target->device()->blockCount()) return false;
  Ref<BlockDev> volume = WindowBlockDev::create(target->device(), true, start, kAllOnes64);
  // `start` serves twice: the window makes it block 0, where the boot sector is read, and it is
  // also the number the boot sector is to state.
  return volume && setVolumeStart(volume, start) != VolumeStartResult::kFailed;
}

// ---- the run ----

MbrHelperOptions MbrHelper::process(Ref<CopySource> source, Ref<Medium> target, MbrHelperOptions options,
                                    std::string* failure) {
  // Cleared before the early returns, so a caller's text from an earlier run does not survive
  // them.
  if (failure) failure->clear();
  trace(__LINE__);
  // Set on the shared log instance and not put back when the run ends.
  EngineLog::instance()->setLevel(kLogWarning);
  trace(__LINE__);

  Ref<Partition> sourcePartition;
  // A source is optional: without one, or with one that is no device, the source partition stays
  // null. One that is not found is only logged, whereas a missing target partition ends the run.
  if (source) {
    Ref<CopySourceDevice> device = source->asDevice();
    Ref<Medium> medium = device ? device->medium() : nullptr;
    if (medium && medium->device()) {
      Ref<Disk> sourceDisk = Disk::create(medium->device(), String::create());
      if (medium->volumeOffset() != kAllOnes64) {
        sourcePartition = findPartitionByStart(sourceDisk, medium->volumeOffset());
        if (!sourcePartition) elog(kLogWarning)->print("The source partition was not found").endl();
      }
    }
  }

  trace(__LINE__);
  Ref<Disk> disk = target && target->device() ? Disk::create(target->device(), String::create()) : nullptr;
  if (!disk) {
    elog(kLogWarning)->print("Not performing MbrHelper stuff: target was not accepted by Disk::create").endl();
    return MbrHelperOptions{};
  }
  Ref<Partition> targetPartition;
  if (target->volumeOffset() != kAllOnes64) {
    targetPartition = findPartitionByStart(disk, target->volumeOffset());
    if (!targetPartition) {
      elog(kLogWarning)->print("Not performing MbrHelper stuff: the target partition was not found").endl();
      return MbrHelperOptions{};
    }
  }

  Ref<MBRHelperImpl> impl = MBRHelperImpl::create(source, target, disk, sourcePartition, targetPartition);
  // Must come before the steps: the resize and both CHS steps read the geometry chosen here.
  impl->chooseGeometry(options);

  trace(__LINE__);
  // A flag of 0 skips its step and stays 0, so 0 means either not requested or not done. Any other
  // value becomes 1 on success: a request of 2 comes back as 1.
  if (options.adjustPartitionType) options.adjustPartitionType = impl->adjustPartitionType(options.partitionType);
  if (options.resizePartition) options.resizePartition = impl->resizePartition(options.newSize);
  if (options.adjustMBRCHS) options.adjustMBRCHS = impl->adjustMBRCHS();
  trace(__LINE__);
  if (options.changeMBRWinIDAndBCD) {
    options.changeMBRWinIDAndBCD = impl->changeMBRWinIDAndBCD(options.adjustDriver);
    // Only the signature step supplies a text. For a volume target it returns 0 with the text
    // empty, because it refuses before it has a reason to record.
    if (!options.changeMBRWinIDAndBCD && failure) *failure = impl->failure();
  }
  trace(__LINE__);
  // The patch reads the boot sector before the geometry step rewrites it;
  // both read it afresh.
  if (options.adjustBSOffset) options.adjustBSOffset = impl->adjustBSOffset();
  if (options.patchLBA) options.patchLBA = impl->patchLBA();
  if (options.adjustBSCHS) options.adjustBSCHS = impl->adjustBSCHS();
  if (options.changeTargetVolumeID) options.changeTargetVolumeID = impl->changeTargetVolumeID();
  return options;
}

}  // namespace Orvane14
