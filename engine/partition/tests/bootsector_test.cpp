// Every boot-sector fix-up over the boot sectors that mkfs.fat and mkntfs
// write: the bytes afterwards are the tool's bytes with exactly the fields
// the fix-up owns changed, and an NTFS boot sector keeps its own size.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "engine/partition/bootsector.h"
#include "engine/partition/disk.h"
#include "platform/blockdev/chs.h"
#include "tests/support/partition_testutil.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using namespace parttest;
using testsupport::TempDir;

namespace {

using Sector = std::vector<u8>;

enum class Fs { Fat16, Fat32, Ntfs };
const char* fsName(Fs fs) { return fs == Fs::Fat16 ? "FAT16" : fs == Fs::Fat32 ? "FAT32" : "NTFS"; }

// Sector 0 of a fresh volume made by the tool, hidden sectors 2048 and the
// usual 255/63 geometry; nothing when the tool is missing.
std::optional<Sector> toolBootSector(const TempDir& dir, Fs fs) {
  const std::string image = dir.file(std::string(fsName(fs)) + ".img");
  const std::string q = testsupport::shellQuote(image);
  std::string cmd;
  switch (fs) {
    case Fs::Fat16: cmd = "truncate -s 32M " + q + " && mkfs.fat -F 16 -h 2048 -g 255/63 " + q; break;
    case Fs::Fat32: cmd = "truncate -s 64M " + q + " && mkfs.fat -F 32 -h 2048 -g 255/63 " + q; break;
    case Fs::Ntfs: cmd = "truncate -s 16M " + q + " && mkntfs -F -Q -q -p 2048 -H 255 -S 63 " + q; break;
  }
  if (testsupport::run(cmd + " >/dev/null 2>&1") != 0) return std::nullopt;
  Sector s(512);
  std::ifstream in(image, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size()))) return std::nullopt;
  return s;
}

void put(Sector& s, u32 at, u64 value, u32 width) {
  for (u32 i = 0; i < width; ++i) s[at + i] = static_cast<u8>(value >> (8 * i));
}
u64 get(const Sector& s, u32 at, u32 width) {
  u64 v = 0;
  for (u32 i = 0; i < width; ++i) v |= u64{s[at + i]} << (8 * i);
  return v;
}

// The CHS fallback jump as the boot code of a bootable volume holds it.
void plantJump(Sector& s) { put(s, 217, 0x003A820F, 4); }

struct Field {
  u32 at;
  u32 width;
  u64 value;
};

struct Case {
  const char* what;
  bool planted;                                // the jump is put at 217 first
  bool (*fixUp)(std::span<u8>);                // the fix-up under test
  bool changesFat;                             // answer and fields on FAT
  bool changesNtfs;                            // answer and fields on NTFS
  std::vector<Field> fields;                   // what the fix-up writes where it changes
};

}  // namespace

TEST(BootSectorFixUps, ChangeExactlyTheirFieldsOnEveryFileSystem) {
  TempDir dir;
  const Case cases[] = {
      {"hidden sectors", false, [](std::span<u8> b) { return bootsector::setHiddenSectors(b, 123456789); }, true, true,
       {{28, 4, 123456789}}},
      {"hidden sectors past 32 bits", false,
       [](std::span<u8> b) { return bootsector::setHiddenSectors(b, u64{1} << 33); }, true, true,
       {{28, 4, 0xFFFFFFFF}}},
      {"total sectors below 65536", false, [](std::span<u8> b) { return bootsector::setTotalSectors(b, 40000); },
       true, false, {{19, 2, 40000}, {32, 4, 40000}}},
      {"total sectors from 65536 on", false, [](std::span<u8> b) { return bootsector::setTotalSectors(b, 65536); },
       true, false, {{19, 2, 0}, {32, 4, 65536}}},
      {"total sectors past 32 bits", false,
       [](std::span<u8> b) { return bootsector::setTotalSectors(b, u64{1} << 32); }, true, false,
       {{19, 2, 0}, {32, 4, 0xFFFFFFFF}}},
      {"geometry", false, [](std::span<u8> b) { return bootsector::setGeometry(b, 16, 32); }, true, true,
       {{24, 2, 32}, {26, 2, 16}}},
      {"LBA-only patch over the jump", true, bootsector::patchLbaOnly, true, true, {{217, 4, 0x90909090}}},
      {"LBA-only patch without the jump", false, bootsector::patchLbaOnly, false, false, {}},
  };
  for (Fs fs : {Fs::Fat16, Fs::Fat32, Fs::Ntfs}) {
    const std::optional<Sector> made = toolBootSector(dir, fs);
    if (!made) {
      GTEST_SKIP() << "mkfs.fat or mkntfs unavailable";
    }
    ASSERT_EQ(get(*made, 510, 2), 0xAA55u);
    ASSERT_EQ(get(*made, 28, 4), 2048u);
    ASSERT_EQ(bootsector::isNtfs(*made), fs == Fs::Ntfs);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fsName(fs)) + ": " + c.what);
      Sector before = *made;
      if (c.planted) plantJump(before);
      Sector want = before;
      const bool changes = fs == Fs::Ntfs ? c.changesNtfs : c.changesFat;
      if (changes) {
        for (const Field& f : c.fields) put(want, f.at, f.value, f.width);
      }
      Sector got = before;
      EXPECT_EQ(c.fixUp(got), changes);
      EXPECT_EQ(got, want);
    }
    // mkntfs counts every sector but the backup boot sector at the end.
    if (fs == Fs::Ntfs) {
      EXPECT_EQ(get(*made, 40, 8), 16u * 1024 * 1024 / 512 - 1);
    }
  }
}

TEST(BootSectorFixUps, RefuseABufferShorterThanASector) {
  Sector s(511, 0);
  EXPECT_FALSE(bootsector::hasSignature(s));
  EXPECT_FALSE(bootsector::isNtfs(s));
  EXPECT_FALSE(bootsector::setHiddenSectors(s, 1));
  EXPECT_FALSE(bootsector::setTotalSectors(s, 1));
  EXPECT_FALSE(bootsector::setGeometry(s, 1, 1));
  EXPECT_FALSE(bootsector::patchLbaOnly(s));
  EXPECT_EQ(s, Sector(511, 0));
}

// The partition's own fix-up, asked for the FAT fields, leaves the size
// fields of an NTFS volume alone: FAT values there make the volume one that
// NTFS drivers refuse.
TEST(BootSectorFixUps, PartitionFatFixUpKeepsAnNtfsBootSectorsSize) {
  TempDir dir;
  const std::optional<Sector> made = toolBootSector(dir, Fs::Ntfs);
  if (!made) {
    GTEST_SKIP() << "mkntfs unavailable";
  }
  auto dev = SparseDev::create(100000);
  putEntry(*dev, 0, 0, 0x00, 0x07, 4096, 32768);
  sign(*dev, 0);
  std::copy(made->begin(), made->end(), dev->block(4096));
  Ref<Disk> disk = Disk::create(dev, String::create("USB0"));
  ASSERT_EQ(disk->partitionCount(), 1u);
  disk->partition(0)->updateFatBootSector(0, false);
  Sector want = *made;
  put(want, 28, 4096, 4);
  EXPECT_EQ(Sector(dev->block(4096), dev->block(4096) + 512), want);
}

// The one rule from sector number to CHS triple, over the translated
// geometry of 255 heads and 63 sectors a track and the 16-head default of
// IDE drives.
TEST(LbaToChs, FollowsTheRuleAndStopsAtCylinder1023) {
  struct ChsCase {
    u64 lba;
    u32 heads, sectors;
    Chs want;
  };
  const ChsCase cases[] = {
      {0, 255, 63, {0, 0, 1}},
      {62, 255, 63, {0, 0, 63}},
      {63, 255, 63, {0, 1, 1}},
      {2048, 255, 63, {0, 32, 33}},
      {16064, 255, 63, {0, 254, 63}},
      {16065, 255, 63, {1, 0, 1}},
      {16450559, 255, 63, {1023, 254, 63}},       // the last sector of cylinder 1023
      {16450560, 255, 63, {1023, 254, 63}},       // past it: the marker
      {u64{1} << 40, 255, 63, {1023, 254, 63}},
      {1032191, 16, 63, {1023, 15, 63}},
      {1032192, 16, 63, {1023, 15, 63}},
      {1008, 16, 63, {1, 0, 1}},
      {5, 0, 63, {0, 0, 0}},                      // no geometry, no address
      {5, 16, 0, {0, 0, 0}},
  };
  for (const ChsCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.lba) + " at " + std::to_string(c.heads) + "/" + std::to_string(c.sectors));
    const Chs got = lbaToChs(c.lba, c.heads, c.sectors);
    EXPECT_EQ(got.cylinder, c.want.cylinder);
    EXPECT_EQ(got.head, c.want.head);
    EXPECT_EQ(got.sector, c.want.sector);
    u8 bytes[3];
    encodeChs(bytes, got);
    const Chs back = decodeChs(bytes);
    EXPECT_EQ(back.cylinder, got.cylinder);
    EXPECT_EQ(back.head, got.head);
    EXPECT_EQ(back.sector, got.sector);
  }
  // 1023/254/63 as stored: head 254, sector byte 0xFF, cylinder byte 0xFF.
  u8 marker[3];
  encodeChs(marker, Chs{1023, 254, 63});
  EXPECT_EQ(marker[0], 0xFE);
  EXPECT_EQ(marker[1], 0xFF);
  EXPECT_EQ(marker[2], 0xFF);
}

// Both CHS fields of a table entry from its own start and count: the first
// and the last sector it names, moved on by the table's base; an empty
// entry's last sector is its first.
TEST(MbrEntryChs, FollowsTheStartAndCountOfTheEntry) {
  struct EntryCase {
    u32 start, count;
    u64 offset;
    u32 heads, sectors;
    u8 want[6];  // bytes 1-3 and 5-7 of the entry
  };
  const EntryCase cases[] = {
      {2048, 16384, 0, 255, 63, {0x20, 0x21, 0x00, 0x25, 0x24, 0x01}},   // 0/32/33 to 1/37/36
      {63, 2000, 16065, 255, 63, {0x01, 0x01, 0x01, 0x20, 0x2F, 0x01}},  // 1/1/1 to 1/32/47
      {63, 0, 0, 16, 63, {0x01, 0x01, 0x00, 0x01, 0x01, 0x00}},           // empty: the first twice
      {16450560, 4096, 0, 255, 63, {0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF}},  // past cylinder 1023
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count) + " from " + std::to_string(c.offset));
    MbrEntry e;
    e.setType(0x07);
    e.setStart(c.start);
    e.setCount(c.count);
    e.setChsOf(c.offset, c.heads, c.sectors);
    const u8 got[6] = {e.bytes[1], e.bytes[2], e.bytes[3], e.bytes[5], e.bytes[6], e.bytes[7]};
    EXPECT_EQ(std::vector<u8>(got, got + 6), std::vector<u8>(c.want, c.want + 6));
    EXPECT_EQ(e.type(), 0x07);
    EXPECT_EQ(e.start(), c.start);
    EXPECT_EQ(e.count(), c.count);
  }
}
