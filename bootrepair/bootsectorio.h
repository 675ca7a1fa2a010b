// Sector reads and writes of boot repair, each checked, and the boot
// sectors of FAT and NTFS with their backup copies.
#pragma once

#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/partition/bootsector.h"
#include "engine/partition/parttypes.h"

namespace Orvane14::bootrepair {

// A stage mark on standard output, numbered by the source line; it carries
// no data.
void trace(u32 line);

// The block transfers and boot-sector writes are the partition code's.
using bootsector::backupBootBlocks;
using bootsector::blockBuffer;
using bootsector::hiddenSectorsForStart;
using bootsector::isFatOrNtfs;
using bootsector::readBlock;
using bootsector::VolumeStartResult;
using bootsector::writeBlock;
using bootsector::writeBootSector;

// The engine's file-system type on `dev` (kFsNone for none) and, when
// `out` is given, the file system itself.
FileSystemType probeType(const Ref<BlockDev>& dev, bool writable, Ref<FileSystem>* out = nullptr);

// The sectors of `dev` that its file system occupies: what the engine
// tells, and for NTFS at least the boot sector's own count and the sector
// behind it that holds the copy of the boot sector.
u64 fileSystemSectors(BlockDev& dev, FileSystemType type, const Ref<FileSystem>& fs);

// Makes the FAT12/16/32 or NTFS boot sector of the volume `volume` (block 0
// is the volume's first sector) say that the volume starts at block
// `absoluteStart` of its drive, in block 0 and in the copy of the boot
// sector.
VolumeStartResult setVolumeStart(const Ref<BlockDev>& volume, u64 absoluteStart);

}  // namespace Orvane14::bootrepair
