/*
 * Checks the lookup tables behind partition types against fixed expectations. Some tests walk the
 * partition type records up to their end mark and look up names by type byte. The others turn a
 * file system and a start sector into a partition type, and look up file system names and records.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/partition/parttypes.h"

using namespace Orvane14;

TEST(PartitionTypeTable, HasSixtyThreeRecordsAndTheEndRecord) {
  // Type 0xFF ends the table, so the count leaves the end record out; without that record the walk
  // would run past the array.
  u32 n = 0;
  while (PartitionTypeTable[n].type != 0xFF) ++n;
  EXPECT_EQ(n, kPartitionTypeCount);
  EXPECT_STREQ(PartitionTypeTable[n].name, "thisistheend");
  // Table order ascends by type, so no type has two records.
  for (u32 i = 1; i < n; ++i) EXPECT_LT(PartitionTypeTable[i - 1].type, PartitionTypeTable[i].type);
}

TEST(PartitionTypeTable, NamesByType) {
  struct Case {
    u8 type;
    const char* name;  // null: no record
  } cases[] = {
      {0x04, "FAT16"},          {0x06, "FAT16"},           {0x07, "HPFS/NTFS"},  {0x0F, "Win95 Extended"},
      {0x42, "Windows Dynamic"}, {0xBA, "Vortaly Backup"}, {0xEB, "BeOS"},       {0x01, "FAT12"},
      {0x30, "<frei>"},         {0x00, nullptr},           {0xFF, nullptr},      {0x3C, nullptr},
      {0xEE, nullptr},
  };
  for (const Case& c : cases) {
    // The end record has a name, yet looking up 0xFF must answer null, just as for a type without
    // a record such as 0x3C.
    const char* got = partitionTypeName(c.type);
    if (!c.name) {
      EXPECT_EQ(got, nullptr) << std::hex << int{c.type};
    } else {
      ASSERT_NE(got, nullptr) << std::hex << int{c.type};
      EXPECT_STREQ(got, c.name);
    }
  }
}

TEST(PartitionTypeTable, NamesAreLatin1) {
  // "JFS für OS/2, eCS" with the u-umlaut as the single byte 0xFC.
  EXPECT_EQ(std::string(partitionTypeName(0x35)), std::string("JFS f\xFC" "r OS/2, eCS"));
}

TEST(FileSystemTypeTable, PartitionTypeForFileSystem) {
  struct Case {
    FileSystemType fs;
    u64 start;
    u32 type;
  } cases[] = {
      {kFsFat32, 0xFFFFFF, 0x0B},  {kFsFat32, 0x1000000, 0x0C}, {kFsFat16, 0x1000000, 0x0E},
      {kFsFat16, 63, 0x06},        {kFsNtfs, 0, 0x07},          {kFsNtfs, ~u64{0}, 0x07},
      {kFsExt4, 0x2000000, 0x83},  {kFsFat12, 0x1000000, 0x01}, {kFsNone, 0, 0},
      {kFsNone, 0x1000000, 0},     {7, 0, 0},                   {7, 0x1000000, 0},
  };
  // FAT32 changes type at sector 0x1000000: a start of 0xFFFFFF gives 0x0B, one sector later 0x0C.
  // NTFS gives 0x07 at both ends of the range, and an unknown number such as 7 gives 0.
  for (const Case& c : cases) {
    EXPECT_EQ(partitionTypeForFileSystem(c.fs, c.start), c.type) << c.fs << " at " << c.start;
  }
}

TEST(FileSystemTypeTable, Names) {
  EXPECT_EQ(fileSystemTypeName(kFsExt2)->str(), "Ext2");
  EXPECT_EQ(fileSystemTypeName(kFsNtfs)->str(), "NTFS");
  EXPECT_EQ(fileSystemTypeName(kFsFat12)->str(), "FAT12");
  EXPECT_TRUE(fileSystemTypeName(kFsNone)->isEmpty());
  EXPECT_TRUE(fileSystemTypeName(99)->isEmpty());
  // The record lookup answers null where the name lookup answers an empty string.
  EXPECT_EQ(findFileSystemType(kFsNone), nullptr);
  ASSERT_NE(findFileSystemType(kFsExt3), nullptr);
  EXPECT_EQ(findFileSystemType(kFsExt3)->partitionTypeChs, 0x83u);
}
