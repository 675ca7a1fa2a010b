// Names and numbers of MBR partition types and of the engine's file-system
// types, and the partition type that a partition holding a file system
// should carry.
#pragma once

#include "platform/core/string.h"

namespace Orvane14 {

struct PartitionTypeRecord {
  u8 type;
  const char* name;  // Latin-1
};

// 63 records in table order, then the end record {0xFF, "thisistheend"}.
extern const PartitionTypeRecord PartitionTypeTable[];
inline constexpr u32 kPartitionTypeCount = 63;

// Pseudo types by which the application marks free space, a whole disk and a
// super-floppy in its lists; they are never written into a table.
inline constexpr u8 kPseudoTypeFree = 0x30;
inline constexpr u8 kPseudoTypeWholeDisk = 0x31;
inline constexpr u8 kPseudoTypeSuperFloppy = 0x32;
// The type recommended for a volume whose file system has no record below.
inline constexpr u8 kPartitionTypeVortalyBackup = 0xBA;

// The name of the first record of `type`, or null (the end record's text is
// never returned).
const char* partitionTypeName(u8 type);

// The engine's file-system type codes; -1 is a raw volume.
using FileSystemType = s32;
inline constexpr FileSystemType kFsNone = -1;
inline constexpr FileSystemType kFsFat12 = 0;
inline constexpr FileSystemType kFsFat16 = 1;
inline constexpr FileSystemType kFsFat32 = 2;
inline constexpr FileSystemType kFsNtfs = 3;
inline constexpr FileSystemType kFsExt2 = 4;
inline constexpr FileSystemType kFsExt3 = 5;
inline constexpr FileSystemType kFsExt4 = 6;

struct FileSystemTypeRecord {
  u32 fsType;  // all ones in the end record
  const char* name;
  u32 partitionTypeChs;  // for a partition that starts within CHS reach
  u32 partitionTypeLba;  // for one that starts further out
};

// Seven records in table order, then the end record.
extern const FileSystemTypeRecord FileSystemTypeTable[];

// The first sector that CHS addressing is taken not to reach.
inline constexpr u64 kLbaTypeStart = 0x1000000;

// The record of `fsType`, or null.
const FileSystemTypeRecord* findFileSystemType(FileSystemType fsType);
// The record's name; empty for a code without a record (also -1).
Ref<String> fileSystemTypeName(FileSystemType fsType);
// The LBA type from kLbaTypeStart on, the CHS type below; 0 for a code
// without a record.
u32 partitionTypeForFileSystem(FileSystemType fsType, u64 startSector);

}  // namespace Orvane14
