// The boot sector of a FAT or NTFS volume as the partition code sees it:
// the parameter-block fields both file systems keep at the same place, the
// fields where they part, and the fix-ups a volume needs when it lands at
// another start, size or geometry.
//
// Every helper works on a copy of sector 0 in a caller's buffer and never
// reads or writes a device; a buffer shorter than one sector is refused.
#pragma once

#include <cstddef>
#include <span>

#include "ntfscore/format/ntfsformat.h"
#include "platform/core/types.h"

namespace Orvane14::bootsector {

inline constexpr u32 kSectorBytes = 512;

// Shared by FAT and NTFS: the parameter-block fields both keep at the same
// byte. The FAT engine's boot-sector layout and NTFS's (below) are checked
// against these.
inline constexpr u32 kOemId = 3;
inline constexpr u32 kOemIdBytes = 8;
inline constexpr u32 kBytesPerSector = 11;
inline constexpr u32 kSectorsPerTrack = 24;
inline constexpr u32 kHeads = 26;
inline constexpr u32 kHiddenSectors = 28;
inline constexpr u32 kSignature = kSectorBytes - 2;
inline constexpr u16 kSignatureValue = 0xAA55;  // bytes 0x55, 0xAA

// FAT's size: a 16-bit form (0 when it does not fit) and a 32-bit form.
inline constexpr u32 kFatTotalSectors16 = 19;
inline constexpr u32 kFatTotalSectors32 = 32;
// NTFS keeps both FAT forms 0 and its size in a 64-bit field of its own.
inline constexpr u32 kNtfsTotalSectors = offsetof(ntfs::BootSector, totalSectors);

// The boot code of these volumes holds, at byte 217, a conditional jump to
// its CHS fallback, taken when the BIOS denies the extended reads; four
// no-ops in its place make the code read by LBA only.
inline constexpr u32 kChsFallbackOffset = 217;
inline constexpr u32 kChsFallbackJump = 0x003A820F;
inline constexpr u32 kNoOps = 0x90909090;

static_assert(offsetof(ntfs::BootSector, oemId) == kOemId);
static_assert(offsetof(ntfs::BootSector, bytesPerSector) == kBytesPerSector);
static_assert(offsetof(ntfs::BootSector, sectorsPerTrack) == kSectorsPerTrack);
static_assert(offsetof(ntfs::BootSector, heads) == kHeads);
static_assert(offsetof(ntfs::BootSector, reserved28) == kHiddenSectors);
static_assert(offsetof(ntfs::BootSector, signature) == kSignature);
static_assert(sizeof(ntfs::BootSector::oemId) == kOemIdBytes && kNtfsTotalSectors == 40 && kSignature == 510);

// A whole sector that ends in the boot signature.
bool hasSignature(std::span<const u8> sector) noexcept;
// The OEM identifier "NTFS    ".
bool isNtfs(std::span<const u8> sector) noexcept;

// Hidden sectors := the volume's first sector on its disk; a start past
// 32 bits is stored as all ones, the nearest the field can say.
bool setHiddenSectors(std::span<u8> sector, u64 start) noexcept;
// FAT's two size fields := `count` (all ones past 32 bits; the 16-bit form
// 0 from 65536 on). An NTFS boot sector is left as it is and false comes
// back: its size is the file system's own, not the partition's.
bool setTotalSectors(std::span<u8> sector, u64 count) noexcept;
// The drive geometry the boot code uses for CHS reads.
bool setGeometry(std::span<u8> sector, u32 heads, u32 sectorsPerTrack) noexcept;
// Replaces the CHS fallback jump by no-ops; false, and nothing changed,
// when the bytes there are not that jump.
bool patchLbaOnly(std::span<u8> sector) noexcept;

}  // namespace Orvane14::bootsector
