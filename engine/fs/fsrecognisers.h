// The pair of functions that each file-system engine contributes to
// probing: a recogniser of its boot structure in memory, and an open
// function over a device that hands its volume object on as a FileSystem.
//
// An engine defines both functions of its family in its own folder. Until it
// does, the defaults in fsrecognisers.cpp answer "not recognised", so a
// volume of that family probes as raw. The defaults are weak definitions:
// the engine's own definitions replace them when the library is linked, and
// neither the recogniser table nor the probe order has to change.
#pragma once

#include "engine/fs/filesystem.h"

namespace Orvane14 {

// FAT12/16/32 (engine/fat): the boot sector of block 0.
bool fatBootSectorCheck(const u8* data, u32 length, FileSystemInfo* out);
Ref<FileSystem> openFatForProbe(Ref<BlockDev> device);

// NTFS (engine/ntfs): the boot sector of block 0.
bool ntfsBootSectorCheck(const u8* data, u32 length, FileSystemInfo* out);
Ref<FileSystem> openNtfsForProbe(Ref<BlockDev> device);

// ext2/3/4 (engine/ext): the superblock at byte 1024.
bool checkExtSuperblock(const u8* data, u32 length, FileSystemInfo* out);
Ref<FileSystem> openExtForProbe(Ref<BlockDev> device);

}  // namespace Orvane14
