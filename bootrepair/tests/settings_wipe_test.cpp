// Proposed settings, the wipe of a failed copy's target and media removal,
// on fixture disks judged by blkid, sfdisk and checksums.
#include "bootrepair/mbrhelper.h"
#include "bootrepair/tests/bootrepair_testutil.h"
#include "engine/fs/filesystem.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"

using namespace Orvane14;
using namespace brtest;

namespace {

// A start of all ones makes the medium the whole device; the settings test uses that for its row
// without a partition table.
Ref<Medium> volumeAt(const parttest::ImageDrive& d, u64 start) { return Medium::create(d.device(), start, nullptr); }

// Opens the disk afresh and probes the partition that begins at `start`, so it needs the start of
// a real partition. The settings test asks this first and skips a row whose file system is not
// recognised.
bool engineKnows(const parttest::ImageDrive& d, u64 start, FileSystemType type) {
  Ref<Disk> disk = Disk::create(d.device(), String::create());
  return probeFileSystem(findPartitionByStart(disk, start))->fileSystemType() == type;
}

// blkid finds nothing in `count` sectors from `start`.
void expectNothingThere(const std::string& image, u64 start, u64 count, u32 blockSize, const std::string& scratch) {
  // The range becomes a file of its own, so blkid looks for signatures at offsets counted from
  // `start`, as it would on the volume itself.
  extract(image, blockSize, start, count, scratch);
  std::string out;
  // With -p, blkid exits with 2 when it finds no signature; a 0 would mean that something is still
  // recognisable.
  EXPECT_EQ(run("blkid -p " + shellQuote(scratch) + " 2>&1", &out), 2) << start << ": " << out;
}

// Checksum of one partition's sectors, taken before and after a wipe to show that a neighbour was
// not touched.
std::string extentSha(const std::string& image, const LayoutLine& l, const std::string& scratch) {
  extract(image, 512, l.start, l.sectors, scratch);
  return sha(scratch);
}

}  // namespace

TEST(RecommendedSettings, DescribeTheFileSystemFoundOnTheTarget) {
  struct Case {
    const char* what;
    const char* disk;
    u32 partition;  // 0: the whole device
    u32 type;
    u64 size;  // all ones: left as it was
    // A row left at kFsNone is run without asking the engine first.
    FileSystemType needs = kFsNone;
  };
  // Sizes are in 512-byte sectors. A 16M partition has 32768, yet the FAT16 row expects 32760, so
  // there the size is not simply the partition's; the NTFS row expects the full 32768 although its
  // file system is one sector shorter. With 255 heads and 63 sectors, CHS reaches 1024 * 255 * 63
  // = 16450560 sectors, so a start of 20000000 lies beyond it and needs type 0x0C instead of 0x0B.
  const Case cases[] = {
      {"FAT16", "-s 20M -p fat16:16M --no-fill", 1, 0x06, 32760, kFsFat16},
      {"FAT32 within CHS reach", "-s 48M -p fat32:40M --no-fill", 1, 0x0B, 81900, kFsFat32},
      {"FAT32 beyond CHS reach", "-s 9840M --start 20000000 -p fat32:40M --no-fill", 1, 0x0C, 81900, kFsFat32},
      {"unformatted partition", "-s 8M -p raw:4M", 1, 0xBA, 8192},
      {"unformatted whole device", "--label none -s 8M", 0, 0xBA, kAllOnes64},
      {"NTFS one sector short of its partition", "-s 20M -p ntfs:16M --no-fill", 1, 0x07, 32768, kFsNtfs},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.file("d.img");
    ASSERT_TRUE(makeDisk(image, c.disk));
    parttest::ImageDrive drive(image);
    const u64 start = c.partition ? layoutOf(image).at(c.partition - 1).start : kAllOnes64;
    if (c.needs != kFsNone && !engineKnows(drive, start, c.needs)) {
      std::printf("%s left out: the engine does not recognise it in this build\n", c.what);
      continue;
    }
    // No row expects 0x55, so a type that was never written fails the comparison. The size starts
    // as all ones for the row in which it must stay untouched.
    u32 type = 0x55;
    u64 size = kAllOnes64;
    MbrHelper::getRecommendedSettings(nullptr, volumeAt(drive, start), &type, &size);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    // Both results are optional: null for either must be accepted.
    MbrHelper::getRecommendedSettings(nullptr, volumeAt(drive, start), nullptr, nullptr);
  }
}

TEST(AnnihilateDiskStructures, LeavesNothingToFindAndOnlyTouchesItsTarget) {
  testsupport::TempDir dir;
  const std::string scratch = dir.file("x");
  {
    SCOPED_TRACE("whole disk: FAT16, FAT32 with its copy at 6, NTFS, ext4");
    const std::string image = dir.file("all.img");
    ASSERT_TRUE(makeDisk(image, "-s 100M -p fat16:16M -p ntfs:16M -l fat32:40M -l ext4:8M --no-fill"));
    {
      parttest::ImageDrive drive(image);
      MbrHelper::annihilateDiskStructures(Medium::createWhole(drive.device()));
    }
    for (const LayoutLine& l : layoutOf(image)) {
      if (l.fs == "extended") continue;
      SCOPED_TRACE(l.fs);
      expectNothingThere(image, l.start, l.sectors, 512, scratch);
      if (l.fs == "fat32") {
        EXPECT_EQ(peek(image, (l.start + 6) * 512, 512), std::vector<u8>(512, 0));
      }
    }
    // 100 MiB is 204800 sectors, so this probes the device from end to end, partition table
    // included.
    expectNothingThere(image, 0, 204800, 512, scratch);
    EXPECT_TRUE(parttest::sfdiskDump(image).empty());
  }
  {
    SCOPED_TRACE("GPT written by sfdisk");
    const std::string image = dir.file("gpt.img");
    ASSERT_EQ(run("truncate -s 20M " + shellQuote(image) + " && printf 'label: gpt\\nstart=2048, size=8192\\n' | "
                  "sfdisk -q " + shellQuote(image) + " >/dev/null 2>&1"),
              0);
    {
      parttest::ImageDrive drive(image);
      MbrHelper::annihilateDiskStructures(Medium::createWhole(drive.device()));
    }
    expectNothingThere(image, 0, 40960, 512, scratch);
    // GPT keeps a second header in the last sector with 32 sectors of entries before it. The 34
    // sectors from 40926 to the end of the 40960 cover both, so the table cannot be restored from
    // its backup.
    EXPECT_EQ(peek(image, (40960 - 34) * 512, 34 * 512), std::vector<u8>(34 * 512, 0));
  }
  {
    SCOPED_TRACE("one volume of a three-partition disk");
    const std::string image = dir.file("three.img");
    ASSERT_TRUE(makeDisk(image, "-s 60M -p fat16:16M -p fat32:34M -p ext2:4M"));
    const std::vector<LayoutLine> layout = layoutOf(image);
    // The table and both neighbours are recorded before the wipe, as the comparisons below need
    // their earlier state.
    const std::string table = tool("sfdisk -d " + shellQuote(image));
    const std::string first = extentSha(image, layout[0], scratch), third = extentSha(image, layout[2], scratch);
    {
      parttest::ImageDrive drive(image);
      MbrHelper::annihilateDiskStructures(volumeAt(drive, layout[1].start));
    }
    expectNothingThere(image, layout[1].start, layout[1].sectors, 512, scratch);
    // Wiping a single volume must leave its entry in the partition table, unlike the wipe of a
    // whole disk above.
    EXPECT_EQ(tool("sfdisk -d " + shellQuote(image)), table);
    EXPECT_EQ(extentSha(image, layout[0], scratch), first);
    EXPECT_EQ(extentSha(image, layout[2], scratch), third);
  }
}

TEST(RemoveMediaDirect, ZeroesBlockThreeOfAWholeDeviceOnly) {
  testsupport::TempDir dir;
  const std::string image = dir.file("d.img");
  ASSERT_TRUE(makeDisk(image, "-s 20M -p fat16:16M --no-fill"));
  // A non-zero pattern makes the later zeroing visible; the checksum is taken after it, so it
  // covers the pattern too.
  poke(image, 3 * 512, std::vector<u8>(512, 0xA5));
  const std::string before = sha(image);
  parttest::ImageDrive drive(image);
  // The refusal is tried first, while the image is still unchanged: a medium that is only a volume
  // returns false and writes nothing.
  EXPECT_FALSE(MbrHelper::removeMediaDirect(volumeAt(drive, 2048)));
  EXPECT_EQ(sha(image), before);
  EXPECT_TRUE(MbrHelper::removeMediaDirect(Medium::createWhole(drive.device())));
  EXPECT_EQ(peek(image, 3 * 512, 512), std::vector<u8>(512, 0));
  // A medium without a device is refused as well.
  EXPECT_FALSE(MbrHelper::removeMediaDirect(Medium::create()));
}
