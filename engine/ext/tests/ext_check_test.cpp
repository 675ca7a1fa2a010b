// The superblock check and the bitmap-to-ranges step, on buffers built by
// the test: which superblocks are refused and why, which variant a volume
// is, and how used blocks, free runs and bad blocks form ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/ext/extdefs.h"
#include "engine/ext/extranges.h"
#include "engine/ext/extsuperblock.h"
#include "engine/fs/fsrecognisers.h"
#include "platform/core/le.h"
#include "engine/partition/parttypes.h"

using namespace Orvane14;

namespace {

// The first 2048 bytes of a plausible ext2 volume of 4 KiB blocks.
std::vector<u8> superblock() {
  // The superblock starts at byte 1024, and every field not set below stays 0. Rows rely on that:
  // the descriptor size at 0xFE is 0 until a patch sets it, so the 64-bit flag alone is refused.
  std::vector<u8> v(2048, 0);
  u8* sb = v.data() + 1024;
  // With 32768 blocks per group this makes four groups, the last one short: 100000 - 3 x 32768 =
  // 1696 blocks.
  le::put32(sb + 0x04, 100000);   // blocks
  le::put32(sb + 0x0C, 40000);    // free
  le::put32(sb + 0x14, 0);        // first data block
  // The block size is stored as a shift of 1024: 1024 << 2 = 4096.
  le::put32(sb + 0x18, 2);        // 4 KiB
  // The most that one 4 KiB bitmap block can describe, 8 x 4096 bits, so a row with just 8 more
  // must fail.
  le::put32(sb + 0x20, 32768);    // blocks per group
  le::put32(sb + 0x28, 8192);     // inodes per group
  le::put16(sb + 0x38, 0xEF53);
  le::put16(sb + 0x3A, 1);
  le::put32(sb + 0x4C, 1);
  le::put16(sb + 0x58, 256);
  // A patch of this word replaces it whole, so rows that only add a feature repeat the 2, as in
  // 0x0082 for 0x0080.
  le::put32(sb + 0x60, 0x0002);
  // Sixteen different bytes, 0xA0 to 0xAF, so that a shifted or truncated volume id shows in its
  // last byte.
  for (int i = 0; i < 16; ++i) sb[0x68 + i] = static_cast<u8>(0xA0 + i);
  // Copied by length, since a string copy would stop at the 0 byte; the bytes after it prove that
  // the label ends there.
  std::memcpy(sb + 0x78, "data\0junk", 9);
  return v;
}

// One little-endian field to overwrite in the otherwise valid superblock.
struct Patch {
  u32 offset;  // within the superblock
  u32 size;    // 2 or 4
  u32 value;
};

}  // namespace

TEST(ExtSuperblockCheck, AcceptsAndRefuses) {
  struct Row {
    const char* what;
    std::vector<Patch> patches;
    bool accepted;
    // Compared only for accepted rows, so refused ones leave it at the default.
    s32 type = kFsExt2;
  };
  // Some values sit right at a rule. 0x10000000 at 0x150 is the high half of the block count: 2^60
  // blocks, where 4 KiB blocks allow fewer than 2^48. Clusters are also a shift of 1024: 1024 << 4
  // is 16 KiB, or 4 blocks, so 8192 clusters match the 32768 blocks per group while 4096 clusters
  // give only 16384.
  const Row rows[] = {
      {"plain ext2", {}, true},
      {"revision 0", {{0x4C, 4, 0}}, false},
      {"bad magic", {{0x38, 2, 0xEF52}}, false},
      {"64-bit descriptors without their size", {{0x60, 4, 0x0082}}, false},
      {"64-bit descriptors of 64 bytes", {{0x60, 4, 0x0082}, {0xFE, 2, 64}}, true, kFsExt4},
      {"64-bit descriptors of 48 bytes", {{0x60, 4, 0x0082}, {0xFE, 2, 48}}, false},
      {"64-bit descriptors of 2048 bytes", {{0x60, 4, 0x0082}, {0xFE, 2, 2048}}, false},
      {"64-bit block count past what bytes can address", {{0x60, 4, 0x0082}, {0xFE, 2, 64}, {0x150, 4, 0x10000000}},
       false},
      {"meta groups", {{0x60, 4, 0x0012}}, true},
      {"an unknown feature: recognised, copied whole", {{0x60, 4, 0x0003}}, true},
      {"a journal device", {{0x60, 4, 0x000A}}, false},
      {"every supported incompat bit", {{0x60, 4, 0x0246}}, true, kFsExt4},
      {"extents alone", {{0x60, 4, 0x0040}}, true, kFsExt4},
      {"group descriptor checksums alone", {{0x64, 4, 0x0010}}, true, kFsExt4},
      {"journal alone", {{0x5C, 4, 0x0004}}, true, kFsExt3},
      {"metadata checksums alone", {{0x64, 4, 0x0400}}, true, kFsExt2},
      {"bigalloc with clusters smaller than blocks", {{0x64, 4, 0x0200}}, false},
      {"bigalloc of 16 KiB clusters", {{0x64, 4, 0x0200}, {0x1C, 4, 4}, {0x24, 4, 8192}}, true},
      {"bigalloc whose blocks per group disagree", {{0x64, 4, 0x0200}, {0x1C, 4, 4}, {0x24, 4, 4096}}, false},
      {"no blocks per group", {{0x20, 4, 0}}, false},
      {"blocks per group beyond one bitmap", {{0x20, 4, 32776}}, false},
      {"blocks per group not a multiple of 8", {{0x20, 4, 32767}}, false},
      {"no inodes per group", {{0x28, 4, 0}}, false},
      {"block size shift of 30", {{0x18, 4, 30}}, false},
      {"64 KiB blocks", {{0x18, 4, 6}}, true},
      {"128 KiB blocks", {{0x18, 4, 7}}, false},
      {"inode size 0", {{0x58, 2, 0}}, false},
      {"inode size 200", {{0x58, 2, 200}}, false},
      {"first data block 1 with 4 KiB blocks", {{0x14, 4, 1}}, false},
      {"1 KiB blocks from block 0", {{0x18, 4, 0}, {0x20, 4, 8192}}, false},
      {"1 KiB blocks from block 1", {{0x18, 4, 0}, {0x20, 4, 8192}, {0x14, 4, 1}}, true},
      {"no blocks at all", {{0x04, 4, 0}}, false},
      {"descriptors larger than the first group",
       {{0x04, 4, 0xFFFFFFFF}, {0x20, 4, 8}}, false},
      {"unclean and with a journal to replay", {{0x3A, 2, 2}, {0x60, 4, 0x0006}, {0x5C, 4, 0x0004}}, true, kFsExt3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Built afresh for each row, so no patch carries over into the next.
    std::vector<u8> v = superblock();
    for (const Patch& p : r.patches) {
      if (p.size == 2) le::put16(v.data() + 1024 + p.offset, static_cast<u16>(p.value));
      else le::put32(v.data() + 1024 + p.offset, p.value);
    }
    FileSystemInfo info;
    EXPECT_EQ(checkExtSuperblock(v.data(), 2048, &info), r.accepted);
    if (r.accepted) {
      EXPECT_EQ(static_cast<s32>(info.fsType), r.type);
    }
  }
}

TEST(ExtSuperblockCheck, ReportsWhatTheVolumeIs) {
  std::vector<u8> v = superblock();
  FileSystemInfo info;
  // One byte short of the 1024 bytes before the superblock plus its own 1024.
  EXPECT_FALSE(checkExtSuperblock(v.data(), 2047, &info));
  ASSERT_TRUE(checkExtSuperblock(v.data(), 2048, &info));
  EXPECT_EQ(info.totalUnits, 100000u);
  EXPECT_EQ(info.freeUnits, 40000u);
  EXPECT_EQ(info.unitSize, 4096u);
  EXPECT_EQ(info.label->str(), "data");
  ASSERT_EQ(info.volumeId.count(), 16u);
  EXPECT_EQ(info.volumeId.at(15), 0xAF);
  // A free count above the block count is taken as the block count.
  le::put32(v.data() + 1024 + 0x0C, 200000);
  ASSERT_TRUE(checkExtSuperblock(v.data(), 2048, &info));
  EXPECT_EQ(info.freeUnits, 100000u);
  // Through the recogniser table, a short buffer is nobody's.
  EXPECT_FALSE(isFileSystemBootSector(v.data(), 2047, &info));
  EXPECT_TRUE(isFileSystemBootSector(v.data(), 2048, &info));
}

TEST(ExtSuperblockCheck, GroupsWithSuperblockCopies) {
  ExtGeometry g;
  g.roCompat = ext::kRoCompatSparseSuper;
  std::vector<u32> with;
  // Runs just past 125, the third power of 5, so powers above the first are covered for 3, 5 and
  // 7.
  for (u32 i = 0; i < 130; ++i) {
    if (g.hasSuperblockCopy(i)) with.push_back(i);
  }
  EXPECT_EQ(with, (std::vector<u32>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125}));
  // Without the sparse feature every group holds a copy, even 4, which is no power of 3, 5 or 7.
  g.roCompat = 0;
  EXPECT_TRUE(g.hasSuperblockCopy(4));
  // Now the two listed groups decide: 77 gains a copy, and 3, which the sparse rule would include,
  // has none.
  g.compat = ext::kCompatSparseSuper2;
  g.backupGroups[0] = 1;
  g.backupGroups[1] = 77;
  EXPECT_TRUE(g.hasSuperblockCopy(77));
  EXPECT_FALSE(g.hasSuperblockCopy(3));
}

namespace {

// Each pair is an inclusive range of bits, and its last bit must lie within the bytes allocated
// for `bits`.
std::vector<u8> bitmapWith(std::initializer_list<std::pair<u32, u32>> used, u32 bits) {
  std::vector<u8> b((bits + 7) / 8, 0);
  for (auto [first, last] : used) {
    // Bits count from the lowest of each byte: bit 10 sets 0x04 in byte 1.
    for (u32 i = first; i <= last; ++i) b[i / 8] = static_cast<u8>(b[i / 8] | (1u << (i % 8)));
  }
  return b;
}

// Every range ends with a space, so expected strings do too, and no ranges give an empty string.
std::string text(const std::vector<BlockArea>& v) {
  std::string s;
  for (const BlockArea& r : v) s += std::to_string(r.first) + "-" + std::to_string(r.last) + " ";
  return s;
}

}  // namespace

TEST(ExtUsedRanges, FromBitmaps) {
  struct Row {
    const char* what;
    std::vector<u8> bitmap;
    u32 count;
    u32 maxGap;
    std::vector<BlockArea> bad;
    const char* expected;  // with base 1000
  };
  // Bits 10 and 210 leave 199 free blocks between them, within the gap of 256, while 10 and 310
  // leave 299. A bad block is never bridged, whatever the gap allows: 1000-1020 without 1010 stays
  // two ranges.
  const Row rows[] = {
      {"two blocks 200 apart bridge", bitmapWith({{10, 10}, {210, 210}}, 1024), 1024, 256, {}, "1010-1210 "},
      {"two blocks 300 apart do not", bitmapWith({{10, 10}, {310, 310}}, 1024), 1024, 256, {}, "1010-1010 1310-1310 "},
      {"no bridging: runs of their own", bitmapWith({{0, 7}, {9, 9}, {11, 30}}, 64), 64, 0, {},
       "1000-1007 1009-1009 1011-1030 "},
      {"only the last block", bitmapWith({{1023, 1023}}, 1024), 1024, 256, {}, "2023-2023 "},
      {"bad block ends a range and starts none", bitmapWith({{0, 20}}, 64), 64, 256, {{1010, 1010}},
       "1000-1009 1011-1020 "},
      {"bad blocks at both ends", bitmapWith({{0, 20}}, 64), 64, 256, {{990, 1000}, {1020, 1030}}, "1001-1019 "},
      {"bits past the count are not blocks", bitmapWith({{0, 15}}, 16), 12, 256, {}, "1000-1011 "},
      {"full bytes across a bad block", bitmapWith({{0, 63}}, 64), 64, 0, {{1033, 1033}}, "1000-1032 1034-1063 "},
      {"empty group", std::vector<u8>(128, 0), 1024, 256, {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Normalising works in place and the rows are const, so it needs a copy.
    std::vector<BlockArea> bad = r.bad;
    normaliseBlockRanges(bad);
    std::vector<BlockArea> out;
    collectUsedRanges(r.bitmap.data(), 1000, r.count, r.maxGap, bad, out);
    EXPECT_EQ(text(out), r.expected);
  }
}

TEST(ExtUsedRanges, BadBlockListsAreSortedAndMerged) {
  // Covers touching ranges (5-6 and 7 become 5-7), overlapping ones (50-60 and 55-70 become
  // 50-70), and 9-8, which ends before it starts and is dropped.
  std::vector<BlockArea> v{{50, 60}, {5, 6}, {7, 7}, {55, 70}, {100, 100}, {9, 8}};
  normaliseBlockRanges(v);
  EXPECT_EQ(text(v), "5-7 50-70 100-100 ");
}
