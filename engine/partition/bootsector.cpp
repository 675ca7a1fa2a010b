#include "engine/partition/bootsector.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/enginelog.h"
#include "engine/partition/mbr.h"
#include "platform/core/le.h"

namespace Orvane14::bootsector {

namespace {
constexpr u32 kMaxBlockBytes = 65536;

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

bool hasSignature(std::span<const u8> sector) noexcept {
  return sector.size() >= kSectorBytes && le::get16(sector.data() + kSignature) == kSignatureValue;
}

bool isNtfs(std::span<const u8> sector) noexcept {
  return sector.size() >= kSectorBytes && std::memcmp(sector.data() + kOemId, "NTFS    ", kOemIdBytes) == 0;
}

bool setHiddenSectors(std::span<u8> sector, u64 start) noexcept {
  if (sector.size() < kSectorBytes) return false;
  le::put32(sector.data() + kHiddenSectors, static_cast<u32>(std::min<u64>(start, kAllOnes32)));
  return true;
}

bool setTotalSectors(std::span<u8> sector, u64 count) noexcept {
  if (sector.size() < kSectorBytes || isNtfs(sector)) return false;
  const u32 count32 = static_cast<u32>(std::min<u64>(count, kAllOnes32));
  le::put32(sector.data() + kFatTotalSectors32, count32);
  le::put16(sector.data() + kFatTotalSectors16, count32 < 65536 ? static_cast<u16>(count32) : u16{0});
  return true;
}

bool setGeometry(std::span<u8> sector, u32 heads, u32 sectorsPerTrack) noexcept {
  if (sector.size() < kSectorBytes) return false;
  le::put16(sector.data() + kSectorsPerTrack, static_cast<u16>(sectorsPerTrack));
  le::put16(sector.data() + kHeads, static_cast<u16>(heads));
  return true;
}

bool patchLbaOnly(std::span<u8> sector) noexcept {
  if (sector.size() < kSectorBytes || le::get32(sector.data() + kChsFallbackOffset) != kChsFallbackJump) return false;
  le::put32(sector.data() + kChsFallbackOffset, kNoOps);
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
    add(le::get64(&boot[kNtfsTotalSectors]));
    if (count > 0) add(count - 1);
  } else if (type == kFsFat32) {
    const u16 b = le::get16(&boot[kFat32BackupBootSector]);
    // The copy sits among the reserved sectors, never at block 0.
    if (b < le::get16(&boot[kReservedSectors])) add(b);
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

VolumeStartResult setVolumeStart(BlockDev& volume, FileSystemType type, u64 absoluteStart) {
  if (!isFatOrNtfs(type)) return VolumeStartResult::kNotFatOrNtfs;
  std::vector<u8> boot = blockBuffer(volume);
  if (boot.empty() || !readBlock(volume, 0, boot, "boot sector")) return VolumeStartResult::kFailed;
  const u64 hidden = hiddenSectorsForStart(absoluteStart, volume.blockSize(), le::get16(&boot[kBytesPerSector]));
  if (hidden == kAllOnes64) {
    elog(kLogError)->print("The start ").hex().print(absoluteStart).print(" of the volume does not fit its boot sector")
        .endl();
    return VolumeStartResult::kFailed;
  }
  // A volume that keeps its start keeps its boot sector byte for byte.
  if (le::get32(&boot[kHiddenSectors]) == hidden) return VolumeStartResult::kUnchanged;
  std::vector<u8> updated = boot;
  setHiddenSectors(updated, hidden);
  return writeBootSector(volume, type, boot, updated) ? VolumeStartResult::kWritten : VolumeStartResult::kFailed;
}

}  // namespace Orvane14::bootsector
