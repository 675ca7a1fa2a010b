// Volumes formatted by the engine, judged by fsck.fat -n, minfo and a round
// trip of files through mcopy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/fat/fatformat.h"
#include "engine/fat/fatvolume.h"
#include "engine/fat/tests/fat_testutil.h"
#include "platform/core/le.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using namespace fattest;
using testsupport::TempDir;

namespace {

// Formats images and in-memory devices as FAT32 and checks the result from outside the engine as
// well as byte by byte. The image cases go through the engine's own reader first, then fsck.fat,
// minfo and mdir, and last a copy of files in and out by mtools. The in-memory cases pin exact
// on-disk fields and the sizes that must be refused.
struct FormatCase {
  u32 sectorSize;
  u64 sectors;
  u32 spc;
  const char* label;
  const char* labelShown;  // what minfo reports
};

TEST(FatFormat, VolumesPassCheckerAndTakeFiles) {
  // The third label has 18 characters and is cut to the 11 a FAT label holds, its last one a
  // space.
  const FormatCase cases[] = {
      {512, 100000, 1, "", "NO NAME"},
      {512, 1000000, 8, "Images", "Images"},
      {512, 17000000, 16, "A LABEL OF FIFTEEN", "A LABEL OF "},
      {4096, 70000, 1, "FOURK", "FOURK"},
      {4096, 600000, 8, "", "NO NAME"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectorSize) + " x " + std::to_string(c.sectors));
    TempDir tmp;
    const std::string image = tmp.file("vol.img");
    // The file is sparse, so the 17,000,000-sector case, about 8.7 GB long, takes little disk
    // space.
    ASSERT_EQ(run("truncate -s " + std::to_string(c.sectors * c.sectorSize) + " " + shellQuote(image)), 0);
    {
      // This scope ends the test's hold on the device and volume before outside tools open the
      // image.
      Ref<BlockDev> dev = imageDevice(image, c.sectorSize);
      ASSERT_TRUE(dev);
      ASSERT_TRUE(formatFat32(dev, String::create(c.label), true, kAllOnes32));
      Ref<FATFileSystemBase> v = openFatFileSystem(dev);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->fileSystemType(), 2);
      EXPECT_FALSE(v->isDirty());
      EXPECT_EQ(v->geometry().rootCluster, 2u);
    }
    EXPECT_TRUE(fsckClean(image));
    EXPECT_EQ(minfoValue(image, "sector size"), std::to_string(c.sectorSize) + " bytes");
    EXPECT_EQ(minfoValue(image, "cluster size"), std::to_string(c.spc) + " sectors");
    EXPECT_EQ(minfoValue(image, "reserved (boot) sectors"), "32");
    EXPECT_EQ(minfoValue(image, "big size"), std::to_string(c.sectors) + " sectors");
    const std::string shown = c.labelShown;
    EXPECT_EQ(minfoValue(image, "disk label"), "\"" + shown + std::string(11 - shown.size(), ' ') + "\"");
    std::string dirOut;
    mt("dir", image, "::", &dirOut);
    // minfo shows the boot sector's label field, mdir the root directory's label entry; an empty
    // label must leave no such entry, though the field reads NO NAME.
    if (*c.label) EXPECT_NE(dirOut.find("Volume in drive : is " + std::string(c.labelShown)), std::string::npos) << dirOut;
    else EXPECT_NE(dirOut.find("has no label"), std::string::npos) << dirOut;

    const std::string tree = tmp.file("tree");
    ASSERT_TRUE(randomFile(tree + "/a.bin", 123457));
    ASSERT_TRUE(randomFile(tree + "/sub/b.txt", 999));
    ASSERT_EQ(mt("copy", image, "-s -Q " + shellQuote(tree + "/a.bin") + " " + shellQuote(tree + "/sub") + " ::/"), 0);
    // Checked again because mtools has now allocated clusters from the engine's FATs and FSInfo.
    EXPECT_TRUE(fsckClean(image));
    EXPECT_EQ(volumeChecksums(image, tmp.file("out")), checksums(tree));
  }
}

TEST(FatFormat, LayoutOfAMillionSectors) {
  Ref<MemBlockDev> dev = MemBlockDev::create(512, 1000000);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(formatFat32(dev, String::create(""), true, kAllOnes32));
  const u8* b = dev->bytes();
  EXPECT_EQ(b[13], 8);
  EXPECT_EQ(le::get32(b + 36), 976u);
  // 1,000,000 - 32 reserved - 2 x 976 FAT sectors leaves 998,016, or 124,752 clusters of 8; the
  // root directory takes one, cluster 2, so the next free hint is 3.
  EXPECT_EQ(le::get32(b + 512 + 488), 124751u);
  EXPECT_EQ(le::get32(b + 512 + 492), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 71), 11), "NO NAME    ");
  EXPECT_EQ(0, std::memcmp(b, b + 6 * 512, 512));
  // Entry 2 of the first FAT ends the root directory's one-cluster chain.
  EXPECT_EQ(le::get32(b + 32 * 512 + 8), 0x0FFFFFF8u);
  // Entry 1 of the second FAT, which shows that the copy starts right after the first.
  EXPECT_EQ(le::get32(b + (32 + 976) * 512 + 4), 0x0FFFFFFFu);
}

TEST(FatFormat, RefusedSizesWriteNothing) {
  struct Refusal {
    u64 blocks;
    bool fat32Only;
    // The second case has room on the device, but the size limit of 66,600 decides.
    u32 sizeSectors;
  } cases[] = {{66600, true, kAllOnes32}, {200000, true, 66600}, {4000000, false, kAllOnes32}};
  for (const Refusal& c : cases) {
    Ref<MemBlockDev> dev = MemBlockDev::create(512, c.blocks);
    ASSERT_TRUE(dev);
    EXPECT_FALSE(formatFat32(dev, String::create("X"), c.fat32Only, c.sizeSectors));
    // A written boot sector would end in 0xAA55 here.
    EXPECT_EQ(le::get16(dev->bytes() + 510), 0u);
  }
}

}  // namespace
