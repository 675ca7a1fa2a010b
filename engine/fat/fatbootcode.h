// The engine's own FAT32 boot code, for boot sectors the engine writes
// anew (a FAT16 volume made FAT32), and the look at a boot sector's code
// area that decides whether the volume was bootable at all.
#pragma once

#include <span>

#include "engine/fat/fatdefs.h"

namespace Orvane14::fat {

// The code that follows the FAT32 parameters (at bs::kBootCode32). It
// reads the root directory's chain, finds the file whose 8.3 name lies at
// kFat32BootNameOffset of the code, loads all of it at 2000:0000 and jumps
// there with the BIOS drive number in DL. It reads through the BIOS's LBA
// calls, from FAT copy 1, and adds the hidden sectors of the boot sector;
// when the file is missing, too large for conventional memory, or a read
// fails, it says so and restarts the boot after a key.
std::span<const u8> fat32BootCode() noexcept;
inline constexpr u32 kFat32BootNameOffset = 333;
inline constexpr u32 kLoaderNameLength = 11;

// True when the code area of a boot sector (from `codeOffset` up to the
// signature) holds anything but zeros: somebody put boot code there.
bool hasBootCode(const u8* sector, u32 codeOffset) noexcept;

// The first 8.3 file name (11 bytes: upper-case name and extension,
// blank-padded) that stands on its own in a boot sector's code area: the
// loader the code starts. False when there is none.
bool findLoaderName(const u8* sector, u32 codeOffset, u8 name[kLoaderNameLength]) noexcept;

// Makes a FAT32 boot sector start the engine's code: the jump at 0, the
// code, the loader's name (blanks: none known) and the signature.
void installFat32BootCode(u8* sector, const u8 name[kLoaderNameLength]) noexcept;

}  // namespace Orvane14::fat
