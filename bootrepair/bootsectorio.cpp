#include "bootrepair/bootsectorio.h"

#include <algorithm>

#include "engine/enginelog.h"
#include "engine/io/blockviews.h"
#include "engine/le.h"
#include "engine/partition/mbr.h"

namespace Orvane14::bootrepair {

namespace {
constexpr u32 kMaxBlockBytes = 65536;
// Boot-sector fields shared by FAT and NTFS.
constexpr u32 kBytesPerSectorOffset = 11;
constexpr u32 kReservedSectorsOffset = 14;
constexpr u32 kFat32BackupOffset = 50;
constexpr u32 kNtfsTotalSectorsOffset = 40;
}  // namespace

std::vector<u8> blockBuffer(BlockDev& dev) {
  const u32 bs = dev.blockSize();
  if (bs < kMbrSectorBytes || bs > kMaxBlockBytes) {
    elog(kLogError)->print("Block size ").print(bs).print(" does not suit a boot sector").endl();
    return {};
  }
  return std::vector<u8>(bs, 0);
}

bool readBlock(BlockDev& dev, u64 block, std::vector<u8>& buffer, const char* what) {
  if (buffer.size() != dev.blockSize() || dev.read(block, 1, buffer.data()) != 1) {
    elog(kLogError)->print("Reading ").print(what).print(" at block ").hex().print(block).print(" failed").endl();
    return false;
  }
  return true;
}

bool writeBlock(BlockDev& dev, u64 block, const std::vector<u8>& buffer, const char* what) {
  if (buffer.size() != dev.blockSize() || dev.write(block, 1, buffer.data()) != 1) {
    elog(kLogError)->print("Writing ").print(what).print(" at block ").hex().print(block).print(" failed").endl();
    return false;
  }
  return true;
}

FileSystemType probeType(const Ref<BlockDev>& dev, bool writable, Ref<FileSystem>* out) {
  Ref<BlockDev> window = WindowBlockDev::create(dev, writable, 0, kAllOnes64);
  if (!window) return kFsNone;
  Ref<FileSystem> fs = probeFileSystem(window);
  const FileSystemType type = fs ? fs->fileSystemType() : kFsNone;
  if (out) *out = fs;
  return type;
}

u64 fileSystemSectors(BlockDev& dev, FileSystemType type, const Ref<FileSystem>& fs) {
  u64 sectors = fs ? fs->sizeSectors() : 0;
  if (type != kFsNtfs) return sectors;
  std::vector<u8> boot = blockBuffer(dev);
  if (!boot.empty() && readBlock(dev, 0, boot, "boot sector") &&
      le::get16(&boot[kBytesPerSectorOffset]) == dev.blockSize()) {
    const u64 total = le::get64(&boot[kNtfsTotalSectorsOffset]);
    if (total < kAllOnes64) sectors = std::max(sectors, total + 1);
  }
  return sectors;
}

u64 backupBootBlock(BlockDev& dev, FileSystemType type, const std::vector<u8>& boot) {
  // The fields count sectors of the file system's own size; only where
  // that is the device's block size do they name a block of it.
  if (boot.size() < kMbrSectorBytes || le::get16(&boot[kBytesPerSectorOffset]) != dev.blockSize()) return kAllOnes64;
  u64 block = kAllOnes64;
  if (type == kFsNtfs) {
    block = le::get64(&boot[kNtfsTotalSectorsOffset]);
  } else if (type == kFsFat32) {
    const u16 b = le::get16(&boot[kFat32BackupOffset]);
    // The copy sits among the reserved sectors, never at block 0.
    if (b != 0 && b < le::get16(&boot[kReservedSectorsOffset])) block = b;
  }
  return block != 0 && block < dev.blockCount() ? block : kAllOnes64;
}

bool writeBootSector(BlockDev& dev, FileSystemType type, const std::vector<u8>& original,
                     const std::vector<u8>& updated) {
  const u64 backup = backupBootBlock(dev, type, original);
  std::vector<u8> copy(updated.size(), 0);
  const bool copyMatches = backup != kAllOnes64 && dev.read(backup, 1, copy.data()) == 1 && copy == original;
  if (!writeBlock(dev, 0, updated, "boot sector")) return false;
  return !copyMatches || writeBlock(dev, backup, updated, "boot sector copy");
}

}  // namespace Orvane14::bootrepair
