// On-disk structures of FAT12, FAT16 and FAT32 volumes.
//
// The structures describe the layout; their fields are byte arrays, and
// every multi-byte field is read and written through platform/core/le.h at the
// offset the structure gives (offsetof), never through a cast pointer.
#pragma once

#include <cstddef>

#include "engine/partition/bootsector.h"
#include "platform/core/types.h"

namespace Orvane14::fat {

// The boot sector (BIOS parameter block) of every FAT volume. Bytes 36..89
// differ between the fixed-root form (FAT12/16) and the FAT32 form; both
// views are given.
struct [[gnu::packed]] BootSector {
  u8 jump[3];
  u8 oemName[8];
  u8 bytesPerSector[2];     // 11
  u8 sectorsPerCluster;     // 13
  u8 reservedSectors[2];    // 14
  u8 fatCount;              // 16
  u8 rootEntryCount[2];     // 17; 0 on FAT32
  u8 totalSectors16[2];     // 19; 0: use totalSectors32
  u8 media;                 // 21
  u8 sectorsPerFat16[2];    // 22; 0: the FAT32 form, use sectorsPerFat32
  u8 sectorsPerTrack[2];    // 24
  u8 heads[2];              // 26
  u8 hiddenSectors[4];      // 28
  u8 totalSectors32[4];     // 32
  union [[gnu::packed]] {
    struct [[gnu::packed]] {
      u8 driveNumber;       // 36
      u8 reserved1;
      u8 bootSignature;     // 38
      u8 volumeId[4];       // 39
      u8 volumeLabel[11];   // 43
      u8 fsTypeText[8];     // 54
    } fixedRoot;
    struct [[gnu::packed]] {
      u8 sectorsPerFat32[4];  // 36
      u8 extFlags[2];         // 40
      u8 fsVersion[2];        // 42
      u8 rootCluster[4];      // 44
      u8 fsInfoSector[2];     // 48
      u8 backupBootSector[2]; // 50
      u8 reserved[12];
      u8 driveNumber;         // 64
      u8 reserved1;
      u8 bootSignature;       // 66
      u8 volumeId[4];         // 67
      u8 volumeLabel[11];     // 71
      u8 fsTypeText[8];       // 82
    } fat32;
  } ext;
  u8 bootCode[420];
  u8 signature[2];  // 510: 0x55 0xAA
};
static_assert(sizeof(BootSector) == 512);

namespace bs {
inline constexpr u32 kJump = offsetof(BootSector, jump);
inline constexpr u32 kOemName = offsetof(BootSector, oemName);
inline constexpr u32 kBytesPerSector = offsetof(BootSector, bytesPerSector);
inline constexpr u32 kSectorsPerCluster = offsetof(BootSector, sectorsPerCluster);
inline constexpr u32 kReservedSectors = offsetof(BootSector, reservedSectors);
inline constexpr u32 kFatCount = offsetof(BootSector, fatCount);
inline constexpr u32 kRootEntryCount = offsetof(BootSector, rootEntryCount);
inline constexpr u32 kTotalSectors16 = offsetof(BootSector, totalSectors16);
inline constexpr u32 kMedia = offsetof(BootSector, media);
inline constexpr u32 kSectorsPerFat16 = offsetof(BootSector, sectorsPerFat16);
inline constexpr u32 kSectorsPerTrack = offsetof(BootSector, sectorsPerTrack);
inline constexpr u32 kHeads = offsetof(BootSector, heads);
inline constexpr u32 kHiddenSectors = offsetof(BootSector, hiddenSectors);
inline constexpr u32 kTotalSectors32 = offsetof(BootSector, totalSectors32);
inline constexpr u32 kDriveNumber16 = offsetof(BootSector, ext.fixedRoot.driveNumber);
inline constexpr u32 kVolumeId16 = offsetof(BootSector, ext.fixedRoot.volumeId);
inline constexpr u32 kVolumeLabel16 = offsetof(BootSector, ext.fixedRoot.volumeLabel);
inline constexpr u32 kFsTypeText16 = offsetof(BootSector, ext.fixedRoot.fsTypeText);
inline constexpr u32 kSectorsPerFat32 = offsetof(BootSector, ext.fat32.sectorsPerFat32);
inline constexpr u32 kExtFlags = offsetof(BootSector, ext.fat32.extFlags);
inline constexpr u32 kRootCluster = offsetof(BootSector, ext.fat32.rootCluster);
inline constexpr u32 kFsInfoSector = offsetof(BootSector, ext.fat32.fsInfoSector);
inline constexpr u32 kBackupBootSector = offsetof(BootSector, ext.fat32.backupBootSector);
inline constexpr u32 kDriveNumber32 = offsetof(BootSector, ext.fat32.driveNumber);
inline constexpr u32 kBootSignature32 = offsetof(BootSector, ext.fat32.bootSignature);
inline constexpr u32 kVolumeId32 = offsetof(BootSector, ext.fat32.volumeId);
inline constexpr u32 kVolumeLabel32 = offsetof(BootSector, ext.fat32.volumeLabel);
inline constexpr u32 kFsTypeText32 = offsetof(BootSector, ext.fat32.fsTypeText);
inline constexpr u32 kBootCode32 = offsetof(BootSector, bootCode);
inline constexpr u32 kBootCode16 = offsetof(BootSector, ext.fixedRoot.fsTypeText) + 8;
inline constexpr u32 kSignature = offsetof(BootSector, signature);
// FAT32 extended flags: with kExtFlagNoMirror set only the FAT numbered by
// the low bits is in use, and the other copies may hold anything.
inline constexpr u32 kExtFlagNoMirror = 0x80;
inline constexpr u32 kExtFlagActiveMask = 0x0F;
// The boot-signature byte that says the volume ID, label and type text
// follow; the 0x55 0xAA pair that ends every boot sector.
inline constexpr u8 kExtendedBootSignature = 0x29;
inline constexpr u16 kSignatureValue = 0xAA55;
// Everything up to the end of the FAT32 parameters; shorter data cannot
// hold a boot sector of either form.
inline constexpr u32 kMinLength = offsetof(BootSector, bootCode);
static_assert(kBytesPerSector == 11 && kSectorsPerFat16 == 22 && kTotalSectors32 == 32);
static_assert(kVolumeId16 == 39 && kVolumeLabel16 == 43 && kRootCluster == 44 && kFsInfoSector == 48);
static_assert(kVolumeId32 == 67 && kVolumeLabel32 == 71 && kMinLength == 90 && kExtFlags == 40);
static_assert(kMedia == 21 && kDriveNumber32 == 64 && kBootSignature32 == 66 && kFsTypeText32 == 82);
static_assert(kBootCode16 == 62 && kBootCode32 == 90 && kSignature == 510);
static_assert(kDriveNumber16 == 36 && kFsTypeText16 == 54 && kSectorsPerFat32 == 36 && kBackupBootSector == 50);
// The extended fields of the fixed-root form run from the drive number to
// the end of the label; the FAT32 form keeps the same bytes, in the same
// order, from its own drive number on.
inline constexpr u32 kExtendedFields16Bytes = kFsTypeText16 - kDriveNumber16;
static_assert(kVolumeLabel32 + sizeof(BootSector::ext.fat32.volumeLabel) - kDriveNumber32 == kExtendedFields16Bytes);
}  // namespace bs

// The head that the partition code reads of FAT and NTFS volumes alike lies
// where this layout has it.
static_assert(bs::kOemName == bootsector::kOemId && sizeof(BootSector::oemName) == bootsector::kOemIdBytes);
static_assert(bs::kBytesPerSector == bootsector::kBytesPerSector && bs::kSectorsPerTrack == bootsector::kSectorsPerTrack);
static_assert(bs::kHeads == bootsector::kHeads && bs::kHiddenSectors == bootsector::kHiddenSectors);
static_assert(bs::kTotalSectors16 == bootsector::kFatTotalSectors16 &&
              bs::kTotalSectors32 == bootsector::kFatTotalSectors32 && bs::kSignature == bootsector::kSignature);
static_assert(bs::kReservedSectors == bootsector::kReservedSectors &&
              bs::kBackupBootSector == bootsector::kFat32BackupBootSector);

// The FAT32 FSInfo sector: the free-cluster count and the allocation hint.
struct [[gnu::packed]] FsInfo {
  u8 leadSignature[4];   // 0x41615252
  u8 reserved1[480];
  u8 structSignature[4]; // 484: 0x61417272
  u8 freeCount[4];       // 488: free clusters, all ones = unknown
  u8 nextFree[4];        // 492: where to look for a free cluster, all ones = none
  u8 reserved2[12];
  u8 trailSignature[4];  // 508: 0xAA550000
};
static_assert(sizeof(FsInfo) == 512);

namespace fsinfo {
inline constexpr u32 kLeadSignature = offsetof(FsInfo, leadSignature);
inline constexpr u32 kStructSignature = offsetof(FsInfo, structSignature);
inline constexpr u32 kFreeCount = offsetof(FsInfo, freeCount);
inline constexpr u32 kNextFree = offsetof(FsInfo, nextFree);
inline constexpr u32 kTrailSignature = offsetof(FsInfo, trailSignature);
inline constexpr u32 kLeadValue = 0x41615252;
inline constexpr u32 kStructValue = 0x61417272;
inline constexpr u32 kTrailValue = 0xAA550000;
static_assert(kStructSignature == 484 && kFreeCount == 488 && kNextFree == 492 && kTrailSignature == 508);
}  // namespace fsinfo

// One 32-byte directory entry in its short (8.3) form.
struct [[gnu::packed]] DirEntry {
  u8 name[8];            // blank-padded; byte 0: 0x00 end, 0xE5 deleted, 0x05 stands for 0xE5
  u8 ext[3];             // blank-padded
  u8 attributes;         // 11
  u8 caseFlags;          // 12: 0x08 name, 0x10 extension shown in lower case
  u8 createTenths;       // 13
  u8 createTime[2];      // 14
  u8 createDate[2];      // 16
  u8 accessDate[2];      // 18
  u8 firstClusterHigh[2];// 20
  u8 writeTime[2];       // 22
  u8 writeDate[2];       // 24
  u8 firstClusterLow[2]; // 26
  u8 fileSize[4];        // 28
};
static_assert(sizeof(DirEntry) == 32);

// The same 32 bytes as one piece of a long name: 13 UTF-16 units.
struct [[gnu::packed]] LongNameEntry {
  u8 sequence;           // 1.. counting away from the base entry; 0x40: the last piece
  u8 name1[10];          // units 0..4
  u8 attributes;         // 11: 0x0F
  u8 type;               // 12: 0
  u8 checksum;           // 13: of the base entry's 11 name bytes
  u8 name2[12];          // units 5..10
  u8 firstCluster[2];    // 26: 0
  u8 name3[4];           // units 11..12
};
static_assert(sizeof(LongNameEntry) == 32);

namespace de {
inline constexpr u32 kSize = sizeof(DirEntry);
inline constexpr u32 kName = offsetof(DirEntry, name);
inline constexpr u32 kExt = offsetof(DirEntry, ext);
inline constexpr u32 kAttributes = offsetof(DirEntry, attributes);
inline constexpr u32 kCaseFlags = offsetof(DirEntry, caseFlags);
inline constexpr u32 kCreateTenths = offsetof(DirEntry, createTenths);
inline constexpr u32 kCreateTime = offsetof(DirEntry, createTime);
inline constexpr u32 kCreateDate = offsetof(DirEntry, createDate);
inline constexpr u32 kAccessDate = offsetof(DirEntry, accessDate);
inline constexpr u32 kFirstClusterHigh = offsetof(DirEntry, firstClusterHigh);
inline constexpr u32 kWriteTime = offsetof(DirEntry, writeTime);
inline constexpr u32 kWriteDate = offsetof(DirEntry, writeDate);
inline constexpr u32 kFirstClusterLow = offsetof(DirEntry, firstClusterLow);
inline constexpr u32 kFileSize = offsetof(DirEntry, fileSize);
inline constexpr u32 kLfnChecksum = offsetof(LongNameEntry, checksum);
static_assert(kAttributes == 11 && kFirstClusterHigh == 20 && kFirstClusterLow == 26 && kFileSize == 28);
static_assert(kLfnChecksum == 13);

inline constexpr u8 kEnd = 0x00;
inline constexpr u8 kDeleted = 0xE5;
inline constexpr u8 kKanjiE5 = 0x05;
inline constexpr u8 kReservedMark = 0x01;  // a slot held for an entry being created

inline constexpr u8 kAttrReadOnly = 0x01;
inline constexpr u8 kAttrHidden = 0x02;
inline constexpr u8 kAttrSystem = 0x04;
inline constexpr u8 kAttrVolumeLabel = 0x08;
inline constexpr u8 kAttrDirectory = 0x10;
inline constexpr u8 kAttrLongName = 0x0F;
inline constexpr u8 kLfnLast = 0x40;
inline constexpr u8 kCaseLowerName = 0x08;
inline constexpr u8 kCaseLowerExt = 0x10;
// A long name of at most 255 characters takes at most 20 pieces.
inline constexpr u32 kMaxLfnEntries = 20;
inline constexpr u32 kLfnChars = 13;
// The byte offsets of a piece's 13 units.
inline constexpr u8 kLfnUnitOffsets[kLfnChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// A directory holds at most 65536 entries (2 MiB): the format's own limit,
// which also bounds every walk over a damaged directory.
inline constexpr u32 kMaxDirEntries = 65536;
}  // namespace de

// The bytes of one FAT entry of FAT16 and of FAT32 (FAT12 packs two entries
// into three bytes).
inline constexpr u32 kFat16EntryBytes = 2;
inline constexpr u32 kFat32EntryBytes = 4;

// The entry values and limits of the three FAT types.
enum class FatType : u32 { Fat12 = 0, Fat16 = 1, Fat32 = 2 };

inline constexpr u32 kFat12MaxClusters = 4084;   // below 4085: FAT12
inline constexpr u32 kFat16MaxClusters = 65524;  // below 65525: FAT16
// The largest cluster count whose cluster numbers stay below the bad-cluster
// value of FAT32 (0x0FFFFFF7).
inline constexpr u32 kFat32MaxClusters = 0x0FFFFFF5;

// The stored form of a FAT offset provider, kept beside the volume it
// describes so that a later run can lay the volume out again: the source
// geometry and the smallest volume size, then a count (u32) and that many
// cluster runs, then a count and that many relocated items. Little-endian
// throughout.
struct [[gnu::packed]] StoredProviderHead {
  u8 sectorsPerCluster[4];  // 0
  u8 fatCount[4];           // 4
  u8 reservedSectors[4];    // 8
  u8 totalSectors[4];       // 12
  u8 fatSize[4];            // 16
  u8 rootEntryCount[4];     // 20
  u8 bytesPerSector[4];     // 24
  u8 minVolumeSize[8];      // 28
};
static_assert(sizeof(StoredProviderHead) == 36);

// `count` clusters from `start` that move by `delta` (signed) clusters.
struct [[gnu::packed]] StoredClusterRun {
  u8 start[4];
  u8 count[4];
  u8 delta[4];
};
static_assert(sizeof(StoredClusterRun) == 12);

// A file or directory laid out again: its first cluster on the source, its
// first cluster in the new layout and the clusters it holds there.
struct [[gnu::packed]] StoredItem {
  u8 firstOld[4];
  u8 newStart[4];
  u8 count[4];
};
static_assert(sizeof(StoredItem) == 12);

namespace stored {
inline constexpr u32 kSectorsPerCluster = offsetof(StoredProviderHead, sectorsPerCluster);
inline constexpr u32 kFatCount = offsetof(StoredProviderHead, fatCount);
inline constexpr u32 kReservedSectors = offsetof(StoredProviderHead, reservedSectors);
inline constexpr u32 kTotalSectors = offsetof(StoredProviderHead, totalSectors);
inline constexpr u32 kFatSize = offsetof(StoredProviderHead, fatSize);
inline constexpr u32 kRootEntryCount = offsetof(StoredProviderHead, rootEntryCount);
inline constexpr u32 kBytesPerSector = offsetof(StoredProviderHead, bytesPerSector);
inline constexpr u32 kMinVolumeSize = offsetof(StoredProviderHead, minVolumeSize);
inline constexpr u32 kHeadBytes = sizeof(StoredProviderHead);
inline constexpr u32 kCountBytes = 4;

inline constexpr u32 kRunStart = offsetof(StoredClusterRun, start);
inline constexpr u32 kRunCount = offsetof(StoredClusterRun, count);
inline constexpr u32 kRunDelta = offsetof(StoredClusterRun, delta);
inline constexpr u32 kRunBytes = sizeof(StoredClusterRun);

inline constexpr u32 kItemFirstOld = offsetof(StoredItem, firstOld);
inline constexpr u32 kItemNewStart = offsetof(StoredItem, newStart);
inline constexpr u32 kItemCount = offsetof(StoredItem, count);
inline constexpr u32 kItemBytes = sizeof(StoredItem);
static_assert(kMinVolumeSize == 28 && kRunDelta == 8 && kItemCount == 8);
}  // namespace stored

}  // namespace Orvane14::fat
