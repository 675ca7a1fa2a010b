/*
 * Turns partition type bytes and file-system codes into names, and picks the type byte for a
 * partition from its file system and start sector. Both tables are constant and are searched from
 * the top until their end record, so the searches need no length and an end record must stay last.
 * The file-system name and the recommended type both go through findFileSystemType, and each turns
 * its null into a plain value of its own: an empty string or type 0.
 */
#include "engine/partition/parttypes.h"

namespace Orvane14 {

const PartitionTypeRecord PartitionTypeTable[] = {
    {0x01, "FAT12"},
    {0x02, "Xenix root"},
    {0x03, "Xenix /usr"},
    {0x04, "FAT16"},
    {0x05, "DOS Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX Boot"},
    {0x09, "AIX data"},
    {0x0A, "OS/2 Boot"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32 LBA"},
    {0x0E, "FAT16 LBA"},
    {0x0F, "Win95 Extended"},
    {0x11, "Hidden FAT12"},
    {0x14, "Hidden FAT16"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x1B, "Hidden FAT32"},
    {0x1C, "Hidden FAT32 LBA"},
    {0x1E, "Hidden FAT16 LBA"},
    {0x24, "NEC DOS"},
    {0x30, "<frei>"},
    {0x31, "<gesamte Disk>"},
    {0x32, "<SuperFloppy>"},
    {0x35, "JFS f" "\xFC" "r OS/2, eCS"},
    {0x42, "Windows Dynamic"},
    {0x50, "OnTrack DM"},
    {0x51, "Novell"},
    {0x52, "CP/M"},
    {0x55, "EZ-Drive"},
    {0x63, "Unix Sys V"},
    {0x64, "Novell"},
    {0x65, "Novell"},
    {0x66, "Novell"},
    {0x67, "Novell"},
    {0x68, "Novell"},
    {0x69, "Novell"},
    {0x75, "IBM PC/IX"},
    {0x80, "MINIX"},
    {0x81, "MINIX"},
    {0x82, "Linux Swap"},
    {0x83, "Linux"},
    {0x85, "Linux Extended"},
    {0x86, "FAT16 FT"},
    {0x87, "NTFS FT"},
    {0x8B, "FAT32 FT"},
    {0x8C, "FAT32 LBA FT"},
    {0x93, "Hidden Linux native"},
    {0x9F, "BSD/OS"},
    {0xA5, "BSD/NetBSD,FreeBSD"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTStep"},
    {0xA8, "Mac OS-X"},
    {0xA9, "NetBSD"},
    {0xAB, "Mac OS-X Boot"},
    {0xBA, "Vortaly Backup"},
    {0xBE, "Solaris Boot"},
    {0xBF, "Solaris x86"},
    {0xC2, "Hidden Linux"},
    {0xC3, "Hidden Linux Swap"},
    {0xD8, "CP/M-86"},
    {0xEB, "BeOS"},
    {0xFF, "thisistheend"},
};

// The extra one is the end record. A row added or removed without changing kPartitionTypeCount
// stops the build here.
static_assert(sizeof(PartitionTypeTable) / sizeof(PartitionTypeTable[0]) == kPartitionTypeCount + 1);

// Rows need not follow the numeric order of the codes, since the lookup compares each one. Where
// the file system has no separate LBA type, both columns hold the same byte.
const FileSystemTypeRecord FileSystemTypeTable[] = {
    {static_cast<u32>(kFsNtfs), "NTFS", 0x07, 0x07},
    {static_cast<u32>(kFsFat16), "FAT16", 0x06, 0x0E},
    {static_cast<u32>(kFsFat32), "FAT32", 0x0B, 0x0C},
    {static_cast<u32>(kFsExt3), "Ext3", 0x83, 0x83},
    {static_cast<u32>(kFsExt4), "Ext4", 0x83, 0x83},
    {static_cast<u32>(kFsExt2), "Ext2", 0x83, 0x83},
    {static_cast<u32>(kFsFat12), "FAT12", 0x01, 0x01},
    {kAllOnes32, nullptr, 0, 0},
};

const char* partitionTypeName(u8 type) {
  // Because 0xFF ends the loop before the comparison, asking for type 0xFF gives null like an
  // unlisted type.
  for (const PartitionTypeRecord* r = PartitionTypeTable; r->type != 0xFF; ++r) {
    if (r->type == type) return r->name;
  }
  return nullptr;
}

const FileSystemTypeRecord* findFileSystemType(FileSystemType fsType) {
  // The end record's code is all ones, which is also -1 seen as u32: the
  // loop stops before it, so -1 has no record.
  for (const FileSystemTypeRecord* r = FileSystemTypeTable; r->fsType != kAllOnes32; ++r) {
    if (r->fsType == static_cast<u32>(fsType)) return r;
  }
  return nullptr;
}

Ref<String> fileSystemTypeName(FileSystemType fsType) {
  const FileSystemTypeRecord* r = findFileSystemType(fsType);
  return String::create(r ? r->name : "");
}

u32 partitionTypeForFileSystem(FileSystemType fsType, u64 startSector) {
  const FileSystemTypeRecord* r = findFileSystemType(fsType);
  if (!r) return 0;
  // The start sector alone decides, not the end. FAT32 at sector 2048 gets 0x0B and at 16777216
  // (0x1000000) gets 0x0C; NTFS gets 0x07 in both places.
  return startSector >= kLbaTypeStart ? r->partitionTypeLba : r->partitionTypeChs;
}

}  // namespace Orvane14
