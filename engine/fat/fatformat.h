// Laying down an empty FAT32 file system on a block device.
#pragma once

#include "platform/blockdev/blockdev.h"
#include "platform/core/string.h"

namespace Orvane14 {

// Formats the first `sizeSectors` blocks of `device` (all ones: the whole
// device) as FAT32 with 32 reserved sectors, two FATs and the root
// directory in cluster 2. Only FAT32 is written: with `fat32Only` false a
// size where FAT16 would be the proper choice is refused. The label is the
// first 11 characters of `label`, blank-padded; an empty label is stored as
// "NO NAME" in the boot sector and gets no root-directory entry. True when
// every write succeeded; a refusal writes nothing.
bool formatFat32(Ref<BlockDev> device, Ref<String> label, bool fat32Only, u32 sizeSectors);

namespace fat {

// Sectors per cluster of the standard FAT32 cluster-size table for a volume
// of `totalSectors`; 0 when the table refuses the size.
u32 fat32SectorsPerCluster(u64 totalSectors) noexcept;

// Sectors of one FAT for a FAT32 volume of `totalSectors` with `reserved`
// sectors, two FATs, `sectorsPerCluster` and `bytesPerSector`.
u32 fat32FatSectors(u64 totalSectors, u32 reserved, u32 sectorsPerCluster, u32 bytesPerSector) noexcept;

}  // namespace fat
}  // namespace Orvane14
