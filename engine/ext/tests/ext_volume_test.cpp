// ext volumes made by mke2fs at test time, read by the engine: the used
// ranges are exactly the blocks that dumpe2fs does not call free (less the
// bad blocks), on 512-byte and 4096-byte sectors; the features decide which
// volumes are analysed and which are copied whole; an unreadable bitmap
// and a damaged bad-blocks tree are survived without losing used blocks.
#include <gtest/gtest.h>

#include "engine/enginelog.h"
#include "engine/ext/ext2filesystem.h"
#include "engine/fs/fsrecognisers.h"
#include "platform/core/le.h"
#include "engine/partition/parttypes.h"
#include "platform/text/stdio.h"
#include "engine/ext/tests/ext_testutil.h"

using namespace Orvane14;
using namespace exttest;

namespace {

struct VolumeCase {
  const char* name;
  const char* options;  // mke2fs
  u32 blockSize;
  u32 sectorSize;
  s32 type;  // -1: refused, copied whole
};

const VolumeCase kCases[] = {
    {"ext2 1k", "-t ext2 -b 1024", 1024, 512, kFsExt2},
    {"ext2 4k", "-t ext2 -b 4096 -g 2048", 4096, 512, kFsExt2},
    {"ext3 1k", "-t ext3 -b 1024", 1024, 512, kFsExt3},
    {"ext3 4k on 4k sectors", "-t ext3 -b 4096 -g 2048", 4096, 4096, kFsExt3},
    {"ext4 1k gdt csum", "-t ext4 -b 1024 -O ^64bit,^metadata_csum,uninit_bg", 1024, 512, kFsExt4},
    {"ext4 1k metadata csum", "-t ext4 -b 1024 -O ^64bit", 1024, 512, kFsExt4},
    {"ext4 4k metadata csum", "-t ext4 -b 4096 -g 2048 -O ^64bit", 4096, 512, kFsExt4},
    {"ext4 1k on 4k sectors", "-t ext4 -b 1024 -O ^64bit", 1024, 4096, kFsExt4},
    {"ext4 4k 64bit", "-t ext4 -b 4096 -g 2048", 4096, 512, kFsExt4},
    {"ext4 1k 64bit no csum", "-t ext4 -b 1024 -O ^metadata_csum", 1024, 512, kFsExt4},
    {"ext4 Debian defaults", "-t ext4", 0, 512, kFsExt4},
    {"ext4 Debian defaults 4k, small groups", "-t ext4 -b 4096 -g 1024 -G 4", 4096, 512, kFsExt4},
    {"ext4 without 64bit", "-t ext4 -O ^64bit", 0, 512, kFsExt4},
    {"ext4 meta groups", "-t ext4 -b 1024 -O meta_bg,^resize_inode", 1024, 512, kFsExt4},
    {"ext4 4k meta groups 64bit", "-t ext4 -b 4096 -g 1024 -O meta_bg,^resize_inode", 4096, 512, kFsExt4},
    {"ext4 sparse_super2", "-t ext4 -b 1024 -O sparse_super2", 1024, 512, kFsExt4},
    {"ext4 bigalloc", "-t ext4 -b 4096 -O bigalloc -C 16384", 4096, 512, kFsExt4},
    {"ext4 1k bigalloc", "-t ext4 -b 1024 -O bigalloc -C 4096", 1024, 512, kFsExt4},
    {"ext4 gdt csum 64bit", "-t ext4 -b 1024 -O ^metadata_csum,uninit_bg", 1024, 512, kFsExt4},
    {"ext4 inline data", "-t ext4 -O inline_data", 0, 512, kFsExt4},
    {"ext4 mmp", "-t ext4 -O mmp", 0, 512, kFsExt4},
    {"ext4 csum seed, large dir, encrypt, casefold", "-t ext4 -O metadata_csum_seed,large_dir,encrypt,casefold", 0,
     512, kFsExt4},
    {"ext4 flex groups of 2 with 1k blocks", "-t ext4 -b 1024 -G 2", 1024, 512, kFsExt4},
    {"ext4 three meta groups", "-t ext4 -b 1024 -g 1024 -O meta_bg,^resize_inode", 1024, 512, kFsExt4},
    {"ext4 meta groups from the second descriptor block", "-t ext4 -b 1024 -g 1024 -O ^64bit,meta_bg,^resize_inode",
     1024, 512, kFsExt4},
    {"ext4 sparse_super2 over many groups", "-t ext4 -b 1024 -g 1024 -O sparse_super2", 1024, 512, kFsExt4},
    {"ext4 4k flex groups of 16 over many groups", "-t ext4 -b 4096 -g 512", 4096, 512, kFsExt4},
};

class ExtVolume : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeTree(dir_.file("tree"))); }
  std::string volume(const std::string& name, const std::string& options, const std::string& extra = "",
                     const std::string& tree = "tree") {
    std::string path = dir_.file(name);
    EXPECT_EQ(run("rm -f " + shellQuote(path) + " && truncate -s 48M " + shellQuote(path)), 0);
    EXPECT_TRUE(makeExt(path, 0, 48u << 20, options, dir_.file(tree), extra)) << options;
    return path;
  }
  testsupport::TempDir dir_;
};

}  // namespace

TEST_F(ExtVolume, UsedRangesAreWhatDumpe2fsDoesNotCallFree) {
  ASSERT_TRUE(makeBusyTree(dir_.file("busy")));
  for (const VolumeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A cluster per small file would not leave room for the crowd.
    const bool clusters = std::string(c.options).find("bigalloc") != std::string::npos;
    std::string path = volume("v.img", c.options, "", clusters ? "tree" : "busy");
    ASSERT_TRUE(fragment(path, dir_.file("frag"), 3u << 20));
    ASSERT_TRUE(fsckClean(path));
    VolumeCase cs = c;
    if (cs.blockSize == 0) cs.blockSize = static_cast<u32>(superField(path, "Block size"));
    Ref<MemBlockDev> dev = load(path, c.sectorSize);
    ASSERT_TRUE(dev);
    Ref<FileSystem> fs = probeFileSystem(Ref<BlockDev>(dev.get()));
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->fileSystemType(), c.type);
    if (c.type < 0) {
      // Copied whole and never resized.
      EXPECT_EQ(walk(*fs).size(), 1u);
      continue;
    }
    const u64 blocks = superField(path, "Block count");
    ASSERT_GT(blocks, 0u);
    EXPECT_EQ(fs->sizeSectors(), blocks * cs.blockSize / c.sectorSize);
    EXPECT_EQ(fs->freeSectors(), superField(path, "Free blocks") * cs.blockSize / c.sectorSize);
    std::vector<BlockArea> free = freeBlocks(path);
    // With clusters dumpe2fs ends a free range at the first block of its
    // last cluster.
    const u64 clusterBlocks = clusters ? superField(path, "Cluster size") / cs.blockSize : 1;
    for (BlockArea& f : free) f.last += clusterBlocks - 1;
    std::vector<BlockArea> expected = toSectors(complement(free, blocks), cs.blockSize, c.sectorSize);
    fs->setMaxGap(0);
    std::vector<BlockArea> got = merged(walk(*fs));
    EXPECT_EQ(toText(got), toText(expected));
    // Bridging only joins ranges: it never leaves a used sector out, and
    // gives fewer ranges.
    fs->setMaxGap(256);
    // (Ranges end at group boundaries; merged, they are compared whole.)
    std::vector<BlockArea> bridged = merged(walk(*fs));
    EXPECT_LE(bridged.size(), got.size());
    EXPECT_EQ(toText(merged(complement(complement(bridged, fs->sizeSectors()), fs->sizeSectors()))),
              toText(merged(bridged)));
    for (const BlockArea& r : got) {
      bool covered = false;
      for (const BlockArea& b : bridged) covered |= b.first <= r.first && r.last <= b.last;
      EXPECT_TRUE(covered) << r.first << "-" << r.last;
    }
    // The whole volume, once.
    std::vector<BlockArea> all = walk(*fs, false);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, 0u);
    EXPECT_EQ(all[0].last, fs->sizeSectors() - 1);
    // The smallest size keeps every used block.
    u64 lo = 0, rec = 0, hi = 0;
    EXPECT_TRUE(fs->getSizes(&lo, &rec, &hi));
    // The resize tool's own minimum for clusters lies far above the used
    // blocks: such volumes are offered no smaller size.
    EXPECT_EQ(lo, clusters ? fs->sizeSectors() : std::max(expected.back().last + 1, lo));
    EXPECT_GE(lo, expected.back().last + 1);
    EXPECT_GE(hi, fs->sizeSectors());
    // What the walk yields is what the volume uses, well below its size.
    u64 yielded = 0;
    for (const BlockArea& r : got) yielded += r.last - r.first + 1;
    const u64 usedSectors = fs->sizeSectors() - fs->freeSectors();
    EXPECT_GE(yielded, usedSectors);
    EXPECT_LE(yielded, usedSectors + usedSectors / 8 + 64);
    EXPECT_LT(yielded, fs->sizeSectors() * 3 / 4);
    // The smallest size is one the resize tool accepts.
    std::string est;
    run(std::string(kSbin) + "resize2fs -P " + shellQuote(path) + " 2>/dev/null", &est);
    u64 minBlocks = 0;
    ASSERT_TRUE(parseMinimumBlocks(String::create(est), &minBlocks)) << est;
    EXPECT_GE(lo, minBlocks * cs.blockSize / c.sectorSize) << est;
    if (!clusters) {
      const u64 estimate = refCast<EXT2FileSystem>(fs)->toolMinimumBlocks();
      EXPECT_GE(estimate, minBlocks) << est;
      // (It keeps fifty blocks more than the tool asks for.)
      EXPECT_LE(estimate, minBlocks + 64) << est;
    }
  }
}

TEST_F(ExtVolume, BadBlocksAreLeftOut) {
  for (const char* options : {"-t ext2 -b 1024", "-t ext4 -b 4096 -g 2048 -O ^64bit"}) {
    SCOPED_TRACE(options);
    std::string list = dir_.file("bad.txt");
    // Free blocks in the second group, and one next to used metadata.
    const bool small = std::string(options).find("1024") != std::string::npos;
    testsupport::writeFile(list, small ? "9000\n9001\n9002\n20000\n" : "2100\n2101\n5000\n");
    std::string path = volume("bad.img", options, "-l " + shellQuote(list));
    const u32 bs = small ? 1024 : 4096;
    std::vector<BlockArea> bad = badBlocks(path);
    ASSERT_FALSE(bad.empty());
    Ref<MemBlockDev> dev = load(path, 512);
    Ref<FileSystem> fs = openExtFileSystem(Ref<BlockDev>(dev.get()));
    ASSERT_TRUE(fs);
    const u64 blocks = superField(path, "Block count");
    std::vector<BlockArea> holes = freeBlocks(path);
    holes.insert(holes.end(), bad.begin(), bad.end());
    fs->setMaxGap(0);
    EXPECT_EQ(toText(merged(walk(*fs))), toText(toSectors(complement(holes, blocks), bs, 512)));
    // With bridging, no range runs over a bad block.
    fs->setMaxGap(256);
    for (const BlockArea& r : walk(*fs)) {
      for (const BlockArea& b : bad) {
        u64 s = b.first * bs / 512;
        EXPECT_FALSE(r.first <= s && s <= r.last) << "bad block " << b.first;
      }
    }
  }
}

// With 1 KiB blocks the boot block (block 0) is in no group, yet belongs
// to the volume; a used-areas copy must carry it.
TEST_F(ExtVolume, BootBlockOfOneKibVolumesIsUsed) {
  std::string path = volume("boot.img", "-t ext2 -b 1024");
  Ref<MemBlockDev> dev = load(path, 512);
  Ref<FileSystem> fs = openExtFileSystem(Ref<BlockDev>(dev.get()));
  ASSERT_TRUE(fs);
  std::vector<BlockArea> r = walk(*fs);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].first, 0u);
  EXPECT_GE(r[0].last, 3u);  // the boot block and the superblock
}

// A bitmap that cannot be read: the group is copied whole, and the walk
// goes on with the next groups.
TEST_F(ExtVolume, UnreadableBitmapCopiesItsGroupWhole) {
  std::string path = volume("fail.img", "-t ext2 -b 1024");
  Ref<MemBlockDev> mem = load(path, 512);
  Ref<FileSystem> probe = openExtFileSystem(Ref<BlockDev>(mem.get()));
  Ref<EXT2FileSystem> plain = refCast<EXT2FileSystem>(probe);
  ASSERT_TRUE(plain);
  ASSERT_GE(plain->groupDescriptors().size(), 3u);
  plain->setMaxGap(0);
  std::vector<BlockArea> before = merged(walk(*plain));
  const u64 bitmap = plain->groupDescriptors()[1].blockBitmap;
  Ref<FaultyBlockDev> faulty = FaultyBlockDev::create(Ref<BlockDev>(mem.get()));
  faulty->failReads(bitmap * 2, bitmap * 2 + 1);
  Ref<FileSystem> fs = openExtFileSystem(Ref<BlockDev>(faulty.get()));
  ASSERT_TRUE(fs);
  fs->setMaxGap(0);
  std::vector<BlockArea> got = merged(walk(*fs));
  const ExtGeometry& g = plain->geometry();
  std::vector<BlockArea> expected = before;
  expected.push_back(BlockArea{g.groupStart(1) * 2, (g.groupStart(2)) * 2 - 1});
  EXPECT_EQ(toText(got), toText(merged(expected)));
}

// A bad-blocks inode whose extent tree points at itself, or claims more
// entries than its node holds, is a damaged list: the walk ends, and no
// block leaves the used ranges because of it.
TEST_F(ExtVolume, DamagedBadBlocksTreeEnds) {
  std::string path = volume("tree.img", "-t ext4 -b 1024 -O ^64bit,^metadata_csum");
  Ref<MemBlockDev> mem = load(path, 512);
  Ref<EXT2FileSystem> fs = refCast<EXT2FileSystem>(openExtFileSystem(Ref<BlockDev>(mem.get())));
  ASSERT_TRUE(fs);
  fs->setMaxGap(0);
  const std::vector<BlockArea> expected = merged(walk(*fs));
  const u64 table = fs->groupDescriptors()[0].inodeTable;
  u8* inode = mem->bytes() + table * 1024;  // inode 1 is the table's first
  // A free block of the first group for the tree node.
  const u64 node = 8000;
  struct Row {
    const char* what;
    u16 rootEntries, rootMax, rootDepth;
    u16 nodeDepth;
  };
  const Row rows[] = {
      {"child points at itself", 1, 4, 1, 1},
      {"depth beyond any tree", 1, 4, 60000, 0},
      {"more entries than the root holds", 200, 200, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    le::put32(inode + 0x20, 0x80000);
    u8* root = inode + 0x28;
    le::put16(root, 0xF30A);
    le::put16(root + 2, r.rootEntries);
    le::put16(root + 4, r.rootMax);
    le::put16(root + 6, r.rootDepth);
    le::put32(root + 12 + 4, static_cast<u32>(node));  // index: child block
    le::put16(root + 12 + 8, 0);
    u8* child = mem->bytes() + node * 1024;
    le::put16(child, 0xF30A);
    le::put16(child + 2, 1);
    le::put16(child + 4, 84);
    le::put16(child + 6, r.nodeDepth);
    le::put32(child + 12 + 4, static_cast<u32>(node));
    Ref<FileSystem> again = openExtFileSystem(Ref<BlockDev>(mem.get()));
    ASSERT_TRUE(again);
    again->setMaxGap(0);
    EXPECT_EQ(toText(merged(walk(*again))), toText(expected));
  }
}

// A volume the resize tool will not touch until it has been checked offers
// no smaller size: it may grow (or stay), never be planned to shrink.
TEST_F(ExtVolume, VolumesTheToolRefusesDoNotShrink) {
  struct Row {
    const char* what;
    const char* change;  // run on the volume file
    bool shrinks;
  };
  const Row rows[] = {
      {"checked and clean", "true", true},
      {"marked with errors", "tune2fs -E force_fsck", false},
      // The check before the resize takes care of these two.
      {"mounted since its last check", "debugfs -w -R 'ssv mtime 2000000000'", true},
      {"not cleanly unmounted", "debugfs -w -R 'ssv state 0'", true},
      {"a journal to replay", "debugfs -w -R 'feature needs_recovery'", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string path = volume("state.img", "-t ext4 -b 1024 -O ^64bit");
    ASSERT_EQ(run(std::string(kSbin) + r.change + " " + shellQuote(path) + " >/dev/null 2>&1"), 0);
    Ref<MemBlockDev> dev = load(path, 512);
    Ref<FileSystem> fs = openExtFileSystem(Ref<BlockDev>(dev.get()));
    ASSERT_TRUE(fs);
    u64 lo = 0;
    EXPECT_TRUE(fs->getSizes(&lo, nullptr, nullptr));
    EXPECT_EQ(lo < fs->sizeSectors(), r.shrinks);
  }
}

// A bad-blocks inode mapped by an extent tree of depth 1: the blocks of its
// extents (an unwritten one counted by its real length) leave the used
// ranges, and nothing else does.
TEST_F(ExtVolume, BadBlocksFromAnExtentTree) {
  std::string path = volume("ext.img", "-t ext4 -b 1024 -O ^64bit,^metadata_csum");
  Ref<MemBlockDev> mem = load(path, 512);
  Ref<EXT2FileSystem> fs = refCast<EXT2FileSystem>(openExtFileSystem(Ref<BlockDev>(mem.get())));
  ASSERT_TRUE(fs);
  fs->setMaxGap(0);
  const std::vector<BlockArea> before = merged(walk(*fs));
  const u64 table = fs->groupDescriptors()[0].inodeTable;
  const u64 node = 8000;
  const u64 bad = table + 10;  // inside the inode table: used
  u8* inode = mem->bytes() + table * 1024;
  le::put32(inode + 0x20, 0x80000);
  u8* root = inode + 0x28;
  le::put16(root, 0xF30A);
  le::put16(root + 2, 1);
  le::put16(root + 4, 4);
  le::put16(root + 6, 1);
  le::put32(root + 12 + 4, static_cast<u32>(node));
  le::put16(root + 12 + 8, 0);
  u8* leaf = mem->bytes() + node * 1024;
  std::memset(leaf, 0, 1024);
  le::put16(leaf, 0xF30A);
  le::put16(leaf + 2, 1);
  le::put16(leaf + 4, 84);
  le::put16(leaf + 6, 0);
  le::put16(leaf + 12 + 4, 32768 + 3);  // unwritten, three blocks
  le::put32(leaf + 12 + 8, static_cast<u32>(bad));
  Ref<EXT2FileSystem> again = refCast<EXT2FileSystem>(openExtFileSystem(Ref<BlockDev>(mem.get())));
  ASSERT_TRUE(again);
  EXPECT_EQ(toText(again->badBlocks()), toText({BlockArea{bad, bad + 2}}));
  again->setMaxGap(0);
  std::vector<BlockArea> holes = complement(before, again->sizeSectors());
  holes.push_back(BlockArea{bad * 2, bad * 2 + 5});
  EXPECT_EQ(toText(merged(walk(*again))), toText(complement(holes, again->sizeSectors())));
}

// Volumes whose used blocks the engine cannot tell are copied whole and
// keep their size, with one line on the console that says why.
TEST_F(ExtVolume, UnmappedFeaturesAndUnreplayedJournalsAreCopiedWhole) {
  struct Row {
    const char* what;
    u32 field;        // in the superblock
    u32 bit;          // set there
    const char* says;  // on the console
  };
  const Row rows[] = {
      {"a journal to replay", 0x60, 0x0004, "needs_recovery"},
      {"compression", 0x60, 0x0001, "compression"},
      {"a snapshot", 0x64, 0x0080, "snapshot"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string path = volume("whole.img", "-t ext4 -b 1024 -O ^64bit");
    Ref<MemBlockDev> dev = load(path, 512);
    u8* word = dev->bytes() + 1024 + r.field;
    le::put32(word, le::get32(word) | r.bit);
    Ref<testsupport::CaptureStrm> console = testsupport::CaptureStrm::create();
    StdIO::setStdOut(console);
    Ref<EXT2FileSystem> fs = refCast<EXT2FileSystem>(probeFileSystem(Ref<BlockDev>(dev.get())));
    StdIO::setStdOut(nullptr);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->fileSystemType(), kFsExt4);
    const std::string text = console->text();
    EXPECT_NE(text.find(r.says), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_FALSE(fs->copiedWholeBecause().empty());
    std::vector<BlockArea> used = walk(*fs);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].first, 0u);
    EXPECT_EQ(used[0].last, fs->sizeSectors() - 1);
    u64 lo = 0, rec = 0, hi = 0;
    EXPECT_TRUE(fs->getSizes(&lo, &rec, &hi));
    EXPECT_EQ(lo, fs->sizeSectors());
    EXPECT_EQ(hi, fs->sizeSectors());
    u32 done = 0, total = 0;
    EXPECT_FALSE(fs->resizeWithTool(fs->sizeSectors() / 2, &done, &total, String::create("W32_PHYS_BD0"), 0));
  }
}
