// Sector reads and writes of boot repair, each checked, and the boot
// sectors of FAT and NTFS with their backup copies.
#pragma once

#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/partition/parttypes.h"

namespace Orvane14::bootrepair {

// A stage mark on standard output, numbered by the source line; it carries
// no data.
void trace(u32 line);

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

// Where the file system may keep the copy of its boot sector, read from
// the primary `boot`, each inside `dev` and past block 0: FAT32 the block
// its parameter block names; NTFS the block behind its sectors and the
// last block of the device (a resized volume keeps the copy at the end of
// its partition, and the checkers look for it there). Empty when none.
std::vector<u64> backupBootBlocks(BlockDev& dev, FileSystemType type, const std::vector<u8>& boot);

// Writes the changed boot sector `updated` to block 0 and, where the copy
// of the boot sector is one of the same file system (boot signature, OEM
// identifier and sector size of the old primary `original`), the same
// changed bytes into the copy, so a field never differs between the two
// after a step. Each written block is read back and compared.
bool writeBootSector(BlockDev& dev, FileSystemType type, const std::vector<u8>& original,
                     const std::vector<u8>& updated);

// The hidden-sectors value of a volume that starts at block `startBlock` of
// its drive: the start counted in the file system's own sectors.
// kAllOnes64 when the start is no whole number of them or does not fit the
// 32-bit field.
u64 hiddenSectorsForStart(u64 startBlock, u32 blockBytes, u32 sectorBytes);

enum class VolumeStartResult {
  kNotFatOrNtfs,  // nothing of ours to mend: left alone
  kUnchanged,     // the field already said the start: nothing written
  kWritten,       // block 0 and the copy now say the start, read back
  kFailed,        // a FAT or NTFS boot sector that could not be made to say it
};

// Makes the FAT12/16/32 or NTFS boot sector of the volume `volume` (block 0
// is the volume's first sector) say that the volume starts at block
// `absoluteStart` of its drive, in block 0 and in the copy of the boot
// sector.
VolumeStartResult setVolumeStart(const Ref<BlockDev>& volume, u64 absoluteStart);

}  // namespace Orvane14::bootrepair
