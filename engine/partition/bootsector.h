// The boot sector of a FAT or NTFS volume as the partition code sees it:
// the parameter-block fields both file systems keep at the same place, the
// fields where they part, and the fix-ups a volume needs when it lands at
// another start, size or geometry.
//
// The fix-ups work on a copy of sector 0 in a caller's buffer and never
// read or write a device; a buffer shorter than one sector is refused. The
// device steps at the end bring such a changed copy to block 0 of a volume
// and to the copies of the boot sector its file system keeps.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/partition/parttypes.h"
#include "ntfscore/format/ntfsformat.h"
#include "platform/blockdev/blockdev.h"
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

// Sectors before the first FAT (NTFS keeps the field 0).
inline constexpr u32 kReservedSectors = 14;

// FAT's size: a 16-bit form (0 when it does not fit) and a 32-bit form.
inline constexpr u32 kFatTotalSectors16 = 19;
inline constexpr u32 kFatTotalSectors32 = 32;
// FAT32 names the sector that holds the copy of its boot sector.
inline constexpr u32 kFat32BackupBootSector = 50;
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

// The hidden-sectors value of a volume that starts at block `startBlock` of
// its drive: the start counted in the file system's own sectors.
// kAllOnes64 when the start is no whole number of them or does not fit the
// 32-bit field.
u64 hiddenSectorsForStart(u64 startBlock, u32 blockBytes, u32 sectorBytes);

// ---- on a device ----

inline bool isFatOrNtfs(FileSystemType t) noexcept { return t >= kFsFat12 && t <= kFsNtfs; }

// One block of `dev`; empty when the block size cannot hold a table or a
// boot sector (or is beyond any real device's).
std::vector<u8> blockBuffer(BlockDev& dev);
// Whole-block transfers; a short one is logged as ERROR with `what`.
bool readBlock(BlockDev& dev, u64 block, std::vector<u8>& buffer, const char* what);
bool writeBlock(BlockDev& dev, u64 block, const std::vector<u8>& buffer, const char* what);

// Where the file system of type `type` may keep the copy of its boot
// sector, read from the primary `boot`, each inside `dev` and past block 0:
// FAT32 the block its parameter block names; NTFS the block behind its
// sectors and the last block of the device (a resized volume keeps the copy
// at the end of its partition, and the checkers look for it there). Empty
// when none.
std::vector<u64> backupBootBlocks(BlockDev& dev, FileSystemType type, const std::vector<u8>& boot);

// Writes the changed boot sector `updated` to block 0 and, where the copy
// of the boot sector is one of the same file system (boot signature, OEM
// identifier and sector size of the old primary `original`), the same
// changed bytes into the copy, so a field never differs between the two
// after a step. Each written block is read back and compared.
bool writeBootSector(BlockDev& dev, FileSystemType type, const std::vector<u8>& original,
                     const std::vector<u8>& updated);

enum class VolumeStartResult {
  kNotFatOrNtfs,  // nothing of ours to mend: left alone
  kUnchanged,     // the field already said the start: nothing written
  kWritten,       // block 0 and the copy now say the start, read back
  kFailed,        // a FAT or NTFS boot sector that could not be made to say it
};

// Makes the boot sector of `volume` (block 0 is the volume's first sector),
// whose file system the caller's probe found to be `type`, say that the
// volume starts at block `absoluteStart` of its drive, in block 0 and in
// the copy of the boot sector. Any type but FAT12/16/32 and NTFS is left
// alone.
VolumeStartResult setVolumeStart(BlockDev& volume, FileSystemType type, u64 absoluteStart);

}  // namespace Orvane14::bootsector
