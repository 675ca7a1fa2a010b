// Proposed settings for a target volume, the wipe of a failed copy's target
// and the removal of a whole-device medium.
#include <algorithm>
#include <cstring>

#include "bootrepair/bootsectorio.h"
#include "bootrepair/mbrhelper.h"
#include "engine/enginelog.h"
#include "engine/io/blockviews.h"
#include "platform/core/le.h"
#include "engine/partition/bootsector.h"
#include "engine/partition/disk.h"

namespace Orvane14 {

using namespace bootrepair;

namespace {

constexpr u32 kWipeBlocks = 256;
constexpr u32 kGptBlocks = 34;
constexpr u32 kFat32UsualBackup = 6;
constexpr u64 kRemovalBlock = 3;

// Zeroes `count` blocks from `first`, cut to the device; a range that is
// not written whole is logged and the wipe goes on.
void zeroRange(BlockDev& dev, const std::vector<u8>& zeros, u64 first, u64 count) {
  const u32 bs = dev.blockSize();
  const u64 total = dev.blockCount();
  if (first >= total) return;
  count = std::min(count, total - first);
  const u32 chunk = static_cast<u32>(zeros.size() / bs);
  for (u64 done = 0; done < count;) {
    const u32 n = static_cast<u32>(std::min<u64>(chunk, count - done));
    if (dev.write(first + done, n, zeros.data()) != n) {
      elog(kLogError)
          ->print("Zeroing blocks ")
          .hex()
          .print(first + done)
          .print(" - ")
          .hex()
          .print(first + done + n - 1)
          .print(" failed")
          .endl();
    }
    done += n;
  }
}

void wipeFileSystem(BlockDev& dev, FileSystemType type, const Ref<FileSystem>& fs, const std::vector<u8>& zeros) {
  std::vector<u8> boot(dev.blockSize(), 0);
  switch (type) {
    case kFsFat12:
    case kFsFat16:
      zeroRange(dev, zeros, 0, 1);
      return;
    case kFsFat32: {
      u64 backup = kAllOnes64;
      if (readBlock(dev, 0, boot, "boot sector")) backup = le::get16(&boot[fat::bs::kBackupBootSector]);
      if (backup != 0 && backup < dev.blockCount()) zeroRange(dev, zeros, backup, 1);
      if (backup != kFat32UsualBackup) zeroRange(dev, zeros, kFat32UsualBackup, 1);
      zeroRange(dev, zeros, 0, 1);
      return;
    }
    case kFsNtfs: {
      // The copy of the boot sector follows the file system; where it lies
      // is read from the boot sector, in its own sectors.
      // The engine counts that copy in its size.
      u64 copy = fs && fs->sizeSectors() ? fs->sizeSectors() - 1 : kAllOnes64;
      if (readBlock(dev, 0, boot, "boot sector") && le::get16(&boot[bootsector::kBytesPerSector]) == dev.blockSize()) {
        copy = le::get64(&boot[bootsector::kNtfsTotalSectors]);
      }
      zeroRange(dev, zeros, 0, 1);
      elog(kLogInfo)->print("(uword)fs->getTotalBlocks()").print(": ").hex().print(copy).endl();
      if (copy != 0 && copy < dev.blockCount()) zeroRange(dev, zeros, copy, 1);
      return;
    }
    default:
      zeroRange(dev, zeros, 0, kWipeBlocks);
      return;
  }
}

// Probes `dev` as one file system and zeroes its structures.
void wipeVolume(const Ref<BlockDev>& dev, const std::vector<u8>& zeros) {
  Ref<FileSystem> fs;
  const FileSystemType type = probeType(dev, true, &fs);
  trace(__LINE__);
  Ref<BlockDev> window = WindowBlockDev::create(dev, true, 0, kAllOnes64);
  if (window) wipeFileSystem(*window, type, fs, zeros);
}

// A GUID partition table: an 0xEE entry in any slot of the master boot
// record (the table decoder passes such entries over), or a GPT header at
// block 1 behind a damaged or missing protective entry.
bool hasGpt(BlockDev& disk) {
  std::vector<u8> block(disk.blockSize(), 0);
  if (block.size() < kMbrSectorBytes) return false;
  if (disk.read(0, 1, block.data()) == 1 && MbrLayout::hasSignature(block.data())) {
    for (u32 i = 0; i < kMbrEntryCount; ++i) {
      if (mbrEntryAt(mbrEntries(block.data()), i).type() == MbrLayout::kProtectiveType) return true;
    }
  }
  return disk.blockCount() > 1 && disk.read(1, 1, block.data()) == 1 && std::memcmp(block.data(), "EFI PART", 8) == 0;
}

}  // namespace

void MbrHelper::getRecommendedSettings(Ref<CopySource> source, Ref<Medium> target, u32* type, u64* size) {
  (void)source;  // both values describe the file system found on the target
  if (!target || !target->device()) return;
  Ref<Disk> disk = Disk::create(target->device(), String::create());
  Ref<Partition> part = target->volumeOffset() != kAllOnes64 ? findPartitionByStart(disk, target->volumeOffset()) : nullptr;
  Ref<BlockDev> examined = part ? Ref<BlockDev>(part) : target->device();
  Ref<FileSystem> fs;
  const FileSystemType fsType = probeType(examined, false, &fs);
  trace(__LINE__);
  if (type) {
    const u64 start = target->volumeOffset() == kAllOnes64 ? 0 : target->volumeOffset();
    const u32 proposed = partitionTypeForFileSystem(fsType, start);
    *type = proposed ? proposed : kPartitionTypeVortalyBackup;
  }
  if (size) {
    if (fsType != kFsNone && fs) {
      *size = fileSystemSectors(*examined, fsType, fs);
    } else if (part) {
      *size = part->tableEntry().count();
    }
  }
}

void MbrHelper::annihilateDiskStructures(Ref<Medium> medium) {
  if (!medium || !medium->device()) return;
  // A volume is one file system inside its own extent: its boot sector is
  // never read as a partition table, and nothing beyond its end is written.
  if (medium->volumeOffset() != kAllOnes64) {
    Ref<BlockDev> volume = openMediumDevice(medium, true);
    if (!volume || volume->blockSize() == 0) return;
    const std::vector<u8> zeros(size_t{kWipeBlocks} * volume->blockSize(), 0);
    wipeVolume(volume, zeros);
    return;
  }
  Ref<BlockDev> whole = ClippedWindowBlockDev::create(medium->device(), true, 0, kAllOnes64);
  Ref<Disk> disk = Disk::create(whole, String::create());
  if (!disk || disk->blockSize() == 0) return;
  const std::vector<u8> zeros(size_t{kWipeBlocks} * disk->blockSize(), 0);
  // Looked at before anything is zeroed.
  const bool gpt = hasGpt(*disk);
  const u32 count = disk->partitionCount();
  if (count == 0) wipeVolume(whole, zeros);
  // Data partitions first; an extended container loses only its first
  // table, which unlinks the chain, so that its wipe never zeroes the start
  // of a logical partition before that partition is looked at.
  for (u32 i = 0; i < count; ++i) {
    Ref<Partition> p = disk->partition(i);
    if (p && !p->isExtended()) wipeVolume(p, zeros);
  }
  for (u32 i = 0; i < count; ++i) {
    Ref<Partition> p = disk->partition(i);
    if (p && p->isExtended()) zeroRange(*p, zeros, 0, 1);
  }
  if (gpt) {
    zeroRange(*disk, zeros, 0, kGptBlocks);
    const u64 total = disk->blockCount();
    zeroRange(*disk, zeros, total - std::min<u64>(total, kGptBlocks), kGptBlocks);
  } else if (count != 0) {
    zeroRange(*disk, zeros, 0, 1);
  }
}

bool MbrHelper::removeMediaDirect(Ref<Medium> medium) {
  if (!medium || !medium->device() || medium->volumeOffset() != kAllOnes64) return false;
  Ref<BlockDev> dev = medium->device();
  std::vector<u8> zeros = blockBuffer(*dev);
  return !zeros.empty() && writeBlock(*dev, kRemovalBlock, zeros, "media block");
}

}  // namespace Orvane14
