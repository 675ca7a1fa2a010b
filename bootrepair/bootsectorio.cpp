#include "bootrepair/bootsectorio.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/enginelog.h"
#include "engine/fat/fatdefs.h"
#include "engine/io/blockviews.h"
#include "platform/core/le.h"
#include "engine/partition/bootsector.h"
#include "engine/partition/mbr.h"
#include "ntfscore/format/ntfsformat.h"
#include "platform/text/stdio.h"

namespace Orvane14::bootrepair {

namespace {
constexpr u32 kMaxBlockBytes = 65536;
using bootsector::kBytesPerSector;
using bootsector::kOemId;
using bootsector::kOemIdBytes;

// `copy` is a boot sector of the file system whose primary is `primary`.
bool sameFileSystem(const std::vector<u8>& copy, const std::vector<u8>& primary) {
  return copy.size() == primary.size() && copy.size() >= kMbrSectorBytes &&
         le::get16(&copy[kMbrBootSignatureOffset]) == kMbrBootSignature &&
         std::memcmp(&copy[kOemId], &primary[kOemId], kOemIdBytes) == 0 &&
         le::get16(&copy[kBytesPerSector]) == le::get16(&primary[kBytesPerSector]);
}

// Writes `buffer` to `block` and reads it back: a device that took the
// write but kept other bytes is a failed write too.
bool writeChecked(BlockDev& dev, u64 block, const std::vector<u8>& buffer, const char* what) {
  if (!writeBlock(dev, block, buffer, what)) return false;
  std::vector<u8> back(buffer.size(), 0);
  if (!readBlock(dev, block, back, what)) return false;
  if (back != buffer) {
    elog(kLogError)->print("The ").print(what).print(" at block ").hex().print(block).print(" did not keep what was written")
        .endl();
    return false;
  }
  return true;
}
}  // namespace

void trace(u32 line) { StdIO::stdOutPrinter()->print(".\\vortaly.mbrhelper : ").print(line).endl(); }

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
      le::get16(&boot[kBytesPerSector]) == dev.blockSize()) {
    const u64 total = le::get64(&boot[bootsector::kNtfsTotalSectors]);
    if (total < kAllOnes64) sectors = std::max(sectors, total + 1);
  }
  return sectors;
}

std::vector<u64> backupBootBlocks(BlockDev& dev, FileSystemType type, const std::vector<u8>& boot) {
  // The fields count sectors of the file system's own size; only where
  // that is the device's block size do they name a block of it.
  std::vector<u64> blocks;
  if (boot.size() < kMbrSectorBytes || le::get16(&boot[kBytesPerSector]) != dev.blockSize()) return blocks;
  const u64 count = dev.blockCount();
  auto add = [&](u64 b) {
    if (b != 0 && b < count && std::find(blocks.begin(), blocks.end(), b) == blocks.end()) blocks.push_back(b);
  };
  if (type == kFsNtfs) {
    add(le::get64(&boot[bootsector::kNtfsTotalSectors]));
    if (count > 0) add(count - 1);
  } else if (type == kFsFat32) {
    const u16 b = le::get16(&boot[fat::bs::kBackupBootSector]);
    // The copy sits among the reserved sectors, never at block 0.
    if (b < le::get16(&boot[fat::bs::kReservedSectors])) add(b);
  }
  return blocks;
}

bool writeBootSector(BlockDev& dev, FileSystemType type, const std::vector<u8>& original,
                     const std::vector<u8>& updated) {
  if (original.size() != updated.size()) return false;
  // Each place that holds a copy of this file system's boot sector now;
  // read before block 0 changes.
  std::vector<std::pair<u64, std::vector<u8>>> copies;
  for (u64 b : backupBootBlocks(dev, type, original)) {
    std::vector<u8> copy(updated.size(), 0);
    if (dev.read(b, 1, copy.data()) == 1 && sameFileSystem(copy, original)) copies.emplace_back(b, std::move(copy));
  }
  if (!writeChecked(dev, 0, updated, "boot sector")) return false;
  for (auto& [block, copy] : copies) {
    // Only the bytes the step changed: a copy that differs elsewhere keeps
    // its own bytes there.
    std::vector<u8> edited = copy;
    for (size_t i = 0; i < updated.size(); ++i) {
      if (updated[i] != original[i]) edited[i] = updated[i];
    }
    if (edited != copy && !writeChecked(dev, block, edited, "boot sector copy")) return false;
  }
  return true;
}

u64 hiddenSectorsForStart(u64 startBlock, u32 blockBytes, u32 sectorBytes) {
  if (blockBytes == 0 || sectorBytes == 0) return kAllOnes64;
  // Both sizes are at most 64 KiB, so the product only wraps for a start
  // beyond any drive; it is refused before.
  if (startBlock > kAllOnes64 / blockBytes) return kAllOnes64;
  const u64 bytes = startBlock * blockBytes;
  if (bytes % sectorBytes != 0) return kAllOnes64;
  const u64 sectors = bytes / sectorBytes;
  return sectors <= kAllOnes32 ? sectors : kAllOnes64;
}

VolumeStartResult setVolumeStart(const Ref<BlockDev>& volume, u64 absoluteStart) {
  if (!volume) return VolumeStartResult::kNotFatOrNtfs;
  const FileSystemType type = probeType(volume, false);
  if (!isFatOrNtfs(type)) return VolumeStartResult::kNotFatOrNtfs;
  std::vector<u8> boot = blockBuffer(*volume);
  if (boot.empty() || !readBlock(*volume, 0, boot, "boot sector")) return VolumeStartResult::kFailed;
  const u64 hidden = hiddenSectorsForStart(absoluteStart, volume->blockSize(), le::get16(&boot[kBytesPerSector]));
  if (hidden == kAllOnes64) {
    elog(kLogError)->print("The start ").hex().print(absoluteStart).print(" of the volume does not fit its boot sector")
        .endl();
    return VolumeStartResult::kFailed;
  }
  // A volume that keeps its start keeps its boot sector byte for byte.
  if (le::get32(&boot[bootsector::kHiddenSectors]) == hidden) return VolumeStartResult::kUnchanged;
  std::vector<u8> updated = boot;
  bootsector::setHiddenSectors(updated, hidden);
  return writeBootSector(*volume, type, boot, updated) ? VolumeStartResult::kWritten : VolumeStartResult::kFailed;
}

}  // namespace Orvane14::bootrepair
