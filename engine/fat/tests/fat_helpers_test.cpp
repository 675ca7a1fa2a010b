// The FAT driver's pure helpers, by tables: boot-sector geometry and the
// FAT type, cluster run lists, short and long names; and its two caches
// over a device that fails where it is told to.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/fat/extentrunlist.h"
#include "engine/fat/fatcache.h"
#include "engine/fat/fatgeometry.h"
#include "engine/fat/fatnames.h"
#include "platform/core/le.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;
using namespace Orvane14::fat;

namespace {

struct Bpb {
  u32 bps = 512;
  u32 spc = 1;
  u32 reserved = 1;
  u32 fats = 2;
  u32 rootEntries = 512;
  u32 total = 0;
  u32 fat16 = 0;  // the 16-bit FAT size; 0: the FAT32 form
  u32 fat32 = 0;
};

std::vector<u8> bootSector(const Bpb& b) {
  std::vector<u8> s(512, 0);
  le::put16(&s[bs::kBytesPerSector], static_cast<u16>(b.bps));
  s[bs::kSectorsPerCluster] = static_cast<u8>(b.spc);
  le::put16(&s[bs::kReservedSectors], static_cast<u16>(b.reserved));
  s[bs::kFatCount] = static_cast<u8>(b.fats);
  le::put16(&s[bs::kRootEntryCount], static_cast<u16>(b.rootEntries));
  if (b.total < 0x10000) {
    le::put16(&s[bs::kTotalSectors16], static_cast<u16>(b.total));
  } else {
    le::put32(&s[bs::kTotalSectors32], b.total);
  }
  le::put16(&s[bs::kSectorsPerFat16], static_cast<u16>(b.fat16));
  le::put32(&s[bs::kSectorsPerFat32], b.fat32);
  le::put32(&s[bs::kRootCluster], 2);
  le::put16(&s[bs::kFsInfoSector], 1);
  return s;
}

// A fixed-root boot sector (1 sector per cluster, 1 reserved, 2 FATs, 512
// root entries = 32 sectors) holding exactly `clusters` clusters, with a
// FAT of `fatSectors`.
Bpb fixedRoot(u32 clusters, u32 fatSectors) {
  Bpb b;
  b.fat16 = fatSectors;
  b.total = 1 + 2 * fatSectors + 32 + clusters;
  return b;
}

}  // namespace

TEST(FatGeometry, TypeAndRefusalsByTable) {
  struct Case {
    const char* what;
    Bpb bpb;
    GeometryError error;
    FatType type;
    u32 clusters;
  };
  Bpb fat32Small;  // 32 reserved, 2 FATs of 520, 66,000 sectors: a small FAT32 volume
  fat32Small.reserved = 32;
  fat32Small.rootEntries = 0;
  fat32Small.total = 66000;
  fat32Small.fat32 = 520;
  Bpb fat16Sector4k;  // 4096-byte sectors, FAT sized for 2048 entries a sector
  fat16Sector4k.bps = 4096;
  fat16Sector4k.fat16 = 3;
  fat16Sector4k.rootEntries = 128;
  fat16Sector4k.total = 1 + 6 + 1 + 5000;
  Bpb fat32Tiny = fat32Small;  // far below the FAT32 count, still 32-bit entries
  fat32Tiny.total = 32 + 1040 + 1000;
  Bpb bad = fixedRoot(5000, 20);
  const Case cases[] = {
      {"4084 clusters: FAT12", fixedRoot(4084, 12), GeometryError::None, FatType::Fat12, 4084},
      {"4085 clusters: FAT16", fixedRoot(4085, 16), GeometryError::None, FatType::Fat16, 4085},
      {"65524 clusters: FAT16", fixedRoot(65524, 256), GeometryError::None, FatType::Fat16, 65524},
      {"65525 clusters with a fixed root", fixedRoot(65525, 512), GeometryError::MixedForm, FatType::Fat12, 0},
      {"small FAT32", fat32Small, GeometryError::None, FatType::Fat32, 64928},
      {"tiny FAT32", fat32Tiny, GeometryError::None, FatType::Fat32, 1000},
      {"FAT16 with 4096-byte sectors", fat16Sector4k, GeometryError::None, FatType::Fat16, 5000},
      {"FAT12 FAT one sector short", fixedRoot(4084, 11), GeometryError::FatTooSmall, FatType::Fat12, 0},
      {"FAT16 FAT short of the last entry", fixedRoot(5119, 20), GeometryError::FatTooSmall, FatType::Fat12, 0},
      {"FAT16 FAT just large enough", fixedRoot(5118, 21), GeometryError::None, FatType::Fat16, 5118},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> s = bootSector(c.bpb);
    Geometry g;
    ASSERT_EQ(parseGeometry(s.data(), 512, &g), c.error);
    if (c.error != GeometryError::None) continue;
    EXPECT_EQ(g.type, c.type);
    EXPECT_EQ(g.clusterCount, c.clusters);
    EXPECT_LE(fatSectorsNeeded(g.type, g.clusterCount, g.bytesPerSector), g.fatSize);
  }

  struct Refusal {
    const char* what;
    void (*edit)(Bpb&);
    GeometryError error;
  };
  const Refusal refusals[] = {
      {"bytes per sector 513", [](Bpb& b) { b.bps = 513; }, GeometryError::BytesPerSector},
      {"3 sectors per cluster", [](Bpb& b) { b.spc = 3; }, GeometryError::SectorsPerCluster},
      {"no sectors per cluster", [](Bpb& b) { b.spc = 0; }, GeometryError::SectorsPerCluster},
      {"no reserved sectors", [](Bpb& b) { b.reserved = 0; }, GeometryError::NoReservedSectors},
      {"no FATs", [](Bpb& b) { b.fats = 0; }, GeometryError::NoFats},
      {"FAT larger than the volume", [](Bpb& b) { b.fat16 = b.total + 1; }, GeometryError::FatLargerThanVolume},
      {"total below the data area", [](Bpb& b) { b.total = 40; }, GeometryError::NoDataArea},
      {"255 FATs of 2^32-1 sectors", [](Bpb& b) { b.fats = 255; b.fat16 = 0; b.rootEntries = 0; b.fat32 = 0xFFFFFFF0; b.total = 0xFFFFFFFF; },
       GeometryError::NoDataArea},
      {"FAT32 form with a root area", [](Bpb& b) { b.fat16 = 0; b.fat32 = 20; }, GeometryError::MixedForm},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    Bpb b = bad;
    r.edit(b);
    std::vector<u8> s = bootSector(b);
    EXPECT_EQ(parseGeometry(s.data(), 512, nullptr), r.error);
  }
  std::vector<u8> s = bootSector(bad);
  EXPECT_EQ(parseGeometry(s.data(), 89, nullptr), GeometryError::TooShort);

  // FAT32's extended flags: mirroring off names the one FAT in use; an
  // active number past the FATs, or a FAT12/16 volume, keeps every copy.
  struct Flags {
    const char* what;
    bool fat32;
    u16 flags;
    bool mirrored;
    u32 active;
  };
  const Flags flagCases[] = {
      {"mirrored", true, 0x0000, true, 0},
      {"mirrored, active bits ignored", true, 0x0001, true, 0},
      {"FAT 2 active", true, 0x0081, false, 1},
      {"FAT 1 active", true, 0x0080, false, 0},
      {"FAT 3 active of 2", true, 0x0082, true, 0},
      {"FAT16 ignores the bytes", false, 0x0081, true, 0},
  };
  for (const Flags& f : flagCases) {
    SCOPED_TRACE(f.what);
    std::vector<u8> b = bootSector(f.fat32 ? fat32Small : fixedRoot(5118, 21));
    // On FAT16 the same bytes belong to the volume id.
    le::put16(b.data() + bs::kExtFlags, f.flags);
    Geometry g;
    ASSERT_EQ(parseGeometry(b.data(), 512, &g), GeometryError::None);
    EXPECT_EQ(g.mirrored, f.mirrored);
    EXPECT_EQ(g.activeFat, f.active);
  }
}

TEST(ExtentRunList, FindAppendSplit) {
  ExtentRunList l;
  EXPECT_EQ(l.find(0), l.end());
  l.append({10, 0, 4});
  ExtentRunList more;
  more.append({14, 0, 2});
  more.append({30, 2, 1});
  EXPECT_EQ(l.appendMerged(more), 7u);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], (ExtentRun{10, 0, 6}));
  EXPECT_EQ(l[1], (ExtentRun{30, 6, 1}));
  EXPECT_EQ(l.appendMerged(ExtentRunList()), 7u);

  // find: the run that holds a logical cluster, or ends right before it.
  EXPECT_EQ(l.find(5)->start, 10u);
  EXPECT_EQ(l.find(6)->start, 30u);
  EXPECT_EQ(l.find(7)->start, 30u);
  EXPECT_EQ(l.find(8), l.end());

  // splitAt cuts a run so that one begins there.
  auto at = l.splitAt(2);
  ASSERT_NE(at, l.end());
  EXPECT_EQ(*at, (ExtentRun{12, 2, 4}));
  EXPECT_EQ(l[0], (ExtentRun{10, 0, 2}));
  EXPECT_EQ(l.splitAt(6)->start, 30u);
  EXPECT_EQ(l.splitAt(7), l.end());
  ExtentRunList tail = l.takeFrom(l.splitAt(3));
  EXPECT_EQ(l.clusterCount(), 3u);
  EXPECT_EQ(l.lastCluster(), 12u);
  EXPECT_EQ(tail.clusterCount() - tail[0].logical, 4u);
}

TEST(FatNames, ShortNamesByTable) {
  struct Case {
    const char* name;
    std::set<std::string> taken;
    const char* shortName;
  };
  const Case cases[] = {
      {"Backup 2024.dat", {}, "BACKUP~1.DAT"},
      {"ABC.TXT", {}, "ABC.TXT"},
      {"abc.txt", {}, "ABC.TXT"},
      {"ABC.TXT", {"ABC.TXT"}, "ABC~1.TXT"},
      {"report.text file.txt", {"REPORT~1.TXT"}, "REPORT~2.TXT"},
      {"a+b.txt", {}, "A_B~1.TXT"},
      {"README", {}, "README"},
      {"longfilename", {}, "LONGFI~1"},
      {"entry-with-a-longer-name-3.bin", {"ENTRY-~1.BIN", "ENTRY-~2.BIN"}, "ENTRY-~3.BIN"},
      {"..hidden", {}, "HIDDEN~1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = generateShortName(c.name, [&](std::string_view s) { return c.taken.count(std::string(s)) > 0; });
    EXPECT_EQ(got, c.shortName);
  }
  EXPECT_EQ(shortNameWithTail("REPORT.TXT", 123456), "R~123456.TXT");
  EXPECT_EQ(generateShortName("x", [](std::string_view) { return true; }), "");
}

TEST(FatNames, EntryBytesAndLongNamePieces) {
  u8 name11[11];
  shortNameBytes("BACKUP~1.DAT", name11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name11), 11), "BACKUP~1DAT");
  EXPECT_EQ(shortNameText(name11, false), "BACKUP~1.DAT");
  shortNameBytes("README", name11);
  EXPECT_EQ(shortNameText(name11, false), "README");
  // Lower-case flags of an 8.3 name kept without a long name.
  shortNameBytes("NOTE.TXT", name11);
  EXPECT_EQ(shortNameText(name11, false, 0x08), "note.TXT");
  EXPECT_EQ(shortNameText(name11, false, 0x18), "note.txt");
  name11[0] = 0x05;
  EXPECT_EQ(static_cast<u8>(shortNameText(name11, false)[0]), 0xE5);
  std::memcpy(name11, "MY LABEL   ", 11);
  EXPECT_EQ(shortNameText(name11, true), "MY LABEL");

  // The checksum as the FAT format computes it, from its definition.
  std::memcpy(name11, "BACKUP~1DAT", 11);
  u8 sum = 0;
  for (u8 c : name11) sum = static_cast<u8>((sum >> 1) + ((sum & 1) << 7) + c);
  EXPECT_EQ(shortNameChecksum(name11), sum);

  // 15 characters: two pieces; the second holds two characters, the end
  // unit and ten fill units, and carries the last-piece mark.
  const std::string name = "Backup 2024.dat";
  ASSERT_EQ(longNamePieces(name), 2u);
  u8 e[32];
  encodeLongNamePiece(name, 1, sum, e);
  EXPECT_EQ(e[0], 0x42);
  EXPECT_EQ(e[11], 0x0F);
  EXPECT_EQ(e[13], sum);
  EXPECT_EQ(le::get16(e + 26), 0u);
  EXPECT_EQ(le::get16(e + 1), u16{'a'});
  EXPECT_EQ(le::get16(e + 3), u16{'t'});
  EXPECT_EQ(le::get16(e + 5), 0x0000u);
  EXPECT_EQ(le::get16(e + 7), 0xFFFFu);
  EXPECT_EQ(le::get16(e + 30), 0xFFFFu);
  EXPECT_EQ(decodeLongNamePiece(e), "at");
  encodeLongNamePiece(name, 0, sum, e);
  EXPECT_EQ(e[0], 0x01);
  EXPECT_EQ(decodeLongNamePiece(e), "Backup 2024.d");

  // 14 characters: the second piece holds one character.
  encodeLongNamePiece("abcdefghijklmn", 1, 0, e);
  EXPECT_EQ(decodeLongNamePiece(e), "n");
  EXPECT_EQ(le::get16(e + 3), 0x0000u);
  // 13 characters: one piece, no end unit needed.
  EXPECT_EQ(longNamePieces("abcdefghijklm"), 1u);
  // An 8-bit character is stored as a unit of the same value.
  encodeLongNamePiece("caf\xE9", 0, 0, e);
  EXPECT_EQ(le::get16(e + 7), 0x00E9u);
  EXPECT_EQ(decodeLongNamePiece(e), "caf\xE9");

  EXPECT_EQ(packDate(2024, 3, 15), (44 << 9) | (3 << 5) | 15);
  EXPECT_EQ(packDate(1975, 1, 1), (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(packTime(13, 45, 59), (13 << 11) | (45 << 5) | 29);
  EXPECT_TRUE(sameName("Mixed Case.Txt", "MIXED CASE.TXT"));
  EXPECT_FALSE(sameName("caf\xE9", "CAF\xC9"));
}

// The caches' failures are results: a block that cannot be read gives no
// data, a write that does not reach the device stays dirty and is written
// by a later flush, and a bad FAT block spoils only itself.
TEST(FatCaches, FailuresAreResults) {
  Ref<MemBlockDev> mem = MemBlockDev::create(512, 256);
  Ref<FaultyBlockDev> dev = FaultyBlockDev::create(mem);
  dev->failReads(10, 10);
  {
    FatSectorBuffer buffer(dev, 65536);
    u8 data[512];
    EXPECT_FALSE(buffer.read(10, 0, data, 16));
    EXPECT_TRUE(buffer.read(5, 0, data, 16));   // its read ahead stops short of block 10
    EXPECT_FALSE(buffer.read(9, 500, data, 16));  // runs on into block 10
    std::memset(data, 0xA5, sizeof data);
    ASSERT_TRUE(buffer.write(20, 0, data, 512));
    dev->failWrites(20, 20);
    EXPECT_FALSE(buffer.flush());
    EXPECT_EQ(mem->bytes()[20 * 512], 0);
    dev->heal();
    EXPECT_TRUE(buffer.flush());
    EXPECT_EQ(mem->bytes()[20 * 512], 0xA5);
    // A partly written block keeps the rest of what the device held.
    mem->bytes()[30 * 512 + 100] = 0x77;
    ASSERT_TRUE(buffer.write(30, 10, data, 4));
    ASSERT_TRUE(buffer.flush());
    EXPECT_EQ(mem->bytes()[30 * 512 + 100], 0x77);
    EXPECT_EQ(mem->bytes()[30 * 512 + 10], 0xA5);
  }
  FatBlockCache cache(dev, 16);
  cache.setDomain(0, 32);
  EXPECT_EQ(cache.getBlock(40), nullptr);
  dev->failReads(3, 3);
  EXPECT_NE(cache.getBlock(0), nullptr);
  EXPECT_NE(cache.getBlock(2), nullptr);
  EXPECT_EQ(cache.getBlock(3), nullptr);
  EXPECT_NE(cache.getBlock(4), nullptr);
}
