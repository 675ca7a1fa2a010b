// Sector reads and writes of boot repair, each checked, and the boot
// sectors of FAT and NTFS with their backup copies.
#pragma once

#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/partition/parttypes.h"

namespace Orvane14::bootrepair {

// One block of `dev`; empty when the block size cannot hold a table or a
// boot sector (or is beyond any real device's).
std::vector<u8> blockBuffer(BlockDev& dev);
// Whole-block transfers; a short one is logged as ERROR with `what`.
bool readBlock(BlockDev& dev, u64 block, std::vector<u8>& buffer, const char* what);
bool writeBlock(BlockDev& dev, u64 block, const std::vector<u8>& buffer, const char* what);

// The engine's file-system type on `dev` (kFsNone for none) and, when
// `out` is given, the file system itself.
FileSystemType probeType(const Ref<BlockDev>& dev, bool writable, Ref<FileSystem>* out = nullptr);
inline bool isFatOrNtfs(FileSystemType t) noexcept { return t >= kFsFat12 && t <= kFsNtfs; }

// The sectors of `dev` that its file system occupies: what the engine
// tells, and for NTFS at least the boot sector's own count and the sector
// behind it that holds the copy of the boot sector.
u64 fileSystemSectors(BlockDev& dev, FileSystemType type, const Ref<FileSystem>& fs);

// Where the file system keeps the copy of its boot sector, read from the
// primary `boot`; kAllOnes64 when it has none or it lies outside `dev`.
u64 backupBootBlock(BlockDev& dev, FileSystemType type, const std::vector<u8>& boot);

// Writes the changed boot sector `updated` to block 0 and, where the copy
// of the boot sector equalled the old primary `original`, to the copy too,
// so the two never disagree after a step.
bool writeBootSector(BlockDev& dev, FileSystemType type, const std::vector<u8>& original,
                     const std::vector<u8>& updated);

}  // namespace Orvane14::bootrepair
