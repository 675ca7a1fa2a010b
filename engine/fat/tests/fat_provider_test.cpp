// The FAT offset provider and the resize limits: where each area of a
// source lands, the stored form and what a load refuses, and the walk over
// damaged directory trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fat/fatdir.h"
#include "engine/fat/fatoffsetprovider.h"
#include "engine/fat/fatvolume.h"
#include "engine/fat/tests/fat_testutil.h"
#include "platform/core/le.h"
#include "engine/partition/parttypes.h"
#include "fuzz/fuzz_streams.h"

using namespace Orvane14;
using namespace fattest;
using testsupport::TempDir;

namespace {

// A boot sector with a fixed root (rootEntries > 0) or the FAT32 form.
std::vector<u8> bootSector(u32 spc, u32 reserved, u32 fatSize, u32 rootEntries, u32 total) {
  std::vector<u8> b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  // The volume is described by its 512-byte sector header alone. The fields go at their fixed
  // offsets, and those left at zero matter too: the 16-bit total at offset 19 stays 0, so the size
  // is read from the 32-bit field at 32.
  le::put16(b.data() + 11, 512);
  b[13] = static_cast<u8>(spc);
  le::put16(b.data() + 14, static_cast<u16>(reserved));
  b[16] = 2;
  le::put16(b.data() + 17, static_cast<u16>(rootEntries));
  b[21] = 0xF8;
  le::put32(b.data() + 32, total);
  // A fixed root means the FAT size goes in the 16-bit field at 22. Without one that field stays
  // 0, which marks the FAT32 form: the size then sits at 36 and the root directory is a chain
  // starting at cluster 2.
  if (rootEntries) {
    le::put16(b.data() + 22, static_cast<u16>(fatSize));
  } else {
    le::put32(b.data() + 36, fatSize);
    le::put32(b.data() + 44, 2);
  }
  le::put16(b.data() + 510, 0xAA55);
  return b;
}

// One expected answer of map(): delta is added to the source sector to get the target sector, and
// count is how many sectors from the asked one onward share that delta.
struct MapCase {
  u64 sector;
  s64 delta;
  u64 count;
};

TEST(FatOffsetProvider, AreasOfAGrowingFat16Volume) {
  // 4 sectors per cluster, FATs of 200 sectors, 4 reserved sectors, 512
  // root entries (32 sectors), to a target whose FATs need 250 sectors.
  std::vector<u8> b = bootSector(4, 4, 200, 512, 200436);
  // A FAT sector of 256 entries numbers 256 clusters of 4 sectors, 1024 data sectors, and takes
  // one sector in each of the two FATs: 1026 in all. The other 36 are the 4 reserved sectors and
  // the 32 of the root.
  Ref<FATOffsetProvider> p = FATOffsetProvider::create(0, 250 * 1026 + 36, b.data(), 512);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target().newFatSize, 250u);
  // Each area is asked at its first and last sector, so an area boundary that is off by one shows
  // up. Sector 204 is 4 + 200, the start of FAT copy 1; the root starts at 404 and the data at
  // 436.
  const MapCase cases[] = {
      {0, 0, 4},      {3, 0, 1},    // reserved area stays, as one run
      {4, 0, 1},      {203, 0, 1},  // FAT copy 0 stays
      {204, 50, 1},   {403, 50, 1}, // FAT copy 1 moves by the growth of copy 0
      {404, 100, 32}, {435, 100, 1},
      {436, 100, kAllOnes64},       // data follows both FATs
  };
  for (const MapCase& c : cases) {
    OffsetMapping m = p->map(c.sector);
    EXPECT_EQ(m.delta, c.delta) << c.sector;
    EXPECT_EQ(m.count, c.count) << c.sector;
  }
}

TEST(FatOffsetProvider, ShrinkingFat32DropsTheFatTail) {
  // 8 reserved sectors: the target gets 32, the FATs move by 24.
  std::vector<u8> b = bootSector(1, 8, 1000, 0, 122008);
  Ref<FATOffsetProvider> p = FATOffsetProvider::create(0, 100000, b.data(), 512);
  ASSERT_TRUE(p);
  const u32 fat = p->target().newFatSize;
  EXPECT_EQ(p->target().extraReserved, 24u);
  // With 32 reserved sectors and two FATs of 775, 100000 sectors leave 98418 clusters. Together
  // with the two reserved entries they need 98420 entries, and 775 sectors of 128 entries hold
  // 99200.
  EXPECT_EQ(fat, 775u);
  EXPECT_EQ(p->map(8 + 100).delta, 24);
  EXPECT_EQ(p->map(8 + fat).delta, OffsetProvider::kNotCopied);
  // FAT copy 1 follows a copy 0 that is 225 sectors shorter, so it moves by 24 - 225 = -201. The
  // tail of each copy, from its sector 775 on, has no place in the target.
  EXPECT_EQ(p->map(8 + 1000 + 100).delta, 24 + s64{fat} - 1000);
  EXPECT_EQ(p->map(8 + 1000 + fat + 5).delta, OffsetProvider::kNotCopied);
  // The data area moves by 24 - 2 * 225 = -426: it began at 8 + 2000 = 2008 and now begins at 32 +
  // 1550 = 1582.
  EXPECT_EQ(p->map(2008).delta, 24 + 2 * (s64{fat} - 1000));
  // Never a FAT32 FAT below 512 sectors.
  EXPECT_GE(FATOffsetProvider::create(0, 70000, b.data(), 512)->target().newFatSize, 512u);
}

TEST(FatTargetGeometry, Fat16GrowthPastItsLimit) {
  // 2 sectors per cluster, 1 reserved sector, FATs of 48 sectors, 512 root
  // entries (32 sectors): 12 MiB as mkfs.fat lays it out.
  const fat::SourceGeometry src{2, 2, 1, 24576, 48, 512, 512};
  // 4 sectors per cluster, FATs of 32 sectors: 32 MiB.
  const fat::SourceGeometry src4{4, 2, 4, 65536, 64, 512, 512};
  // FAT32 needs 65525 clusters. A target of 49152 sectors cannot give them even at one sector per
  // cluster, so it stays FAT16. At 102400 sectors, clusters of 2 would give at most 51200, while
  // clusters of 1 give 102400 - 32 - 2 * 794 = 100780, so the conversion halves the cluster.
  struct Case {
    const char* name;
    fat::SourceGeometry source;
    u64 target;
    bool mayConvert;
    bool converts;
    u32 sectorsPerCluster, reserved, fatSize, targetSectors;
  } cases[] = {
      {"below the limit", src, 32679, true, false, 2, 1, 64, 32679},
      {"past the limit, too small for fat32", src, 49152, true, false, 2, 1, 96, 49152},
      {"fat32 with smaller clusters", src, 102400, true, true, 1, 32, 794, 102400},
      {"cut to the largest size", src, 1000000, true, true, 1, 32, 1016, 131048},
      {"no relocation, no conversion", src, 102400, false, false, 2, 1, 200, 102400},
      {"4 sectors per cluster stays fat16", src4, 300000, true, false, 4, 4, 256, 262096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fat::TargetGeometry t = fat::computeTargetGeometry(c.source, false, c.target, c.mayConvert);
    EXPECT_EQ(t.converts, c.converts);
    EXPECT_EQ(t.fat32, c.converts);
    EXPECT_EQ(t.newSectorsPerCluster, c.sectorsPerCluster);
    EXPECT_EQ(t.newReserved(c.source), c.reserved);
    EXPECT_EQ(t.newFatSize, c.fatSize);
    // This is below the requested size where the format sets a bound: 262096 is 65524 clusters
    // times 4 sectors, and the request for 300000 is cut to it.
    EXPECT_EQ(t.targetSectors, c.targetSectors);
    // A valid volume of its type, whose FAT numbers every cluster.
    EXPECT_GE(t.newClusterCount, c.converts ? 65525u : 4085u);
    EXPECT_LE(t.newClusterCount, c.converts ? 0x0FFFFFF4u : 65524u);
    const u32 width = c.converts ? 4 : 2;
    // The first two FAT entries number no cluster, hence the + 2. A FAT32 entry takes 4 bytes and
    // a FAT16 entry 2, so a sector holds 128 or 256 of them.
    EXPECT_LE(u64{t.newClusterCount} + 2, u64{t.newFatSize} * 512 / width);
    const u64 data = u64{t.newFirstDataSector(c.source)} + u64{t.newClusterCount} * t.newSectorsPerCluster;
    EXPECT_LE(data, t.targetSectors);
    // Less than one cluster may be left over at the end; otherwise the geometry would waste space
    // that another cluster could use.
    EXPECT_GT(data + t.newSectorsPerCluster, t.targetSectors);
  }
}

// Every sector of `from` that the provider copies, written where it says.
bool copyThrough(OffsetProvider& p, BlockDev& from, BlockDev& to) {
  // Walks the source run by run as map() reports them, in pieces of at most 256 blocks. Source and
  // target are separate devices here, so writing a moved run cannot overwrite sectors still to be
  // read.
  std::vector<u8> buf(256 * size_t{from.blockSize()});
  const u64 total = from.blockCount();
  for (u64 s = 0; s < total;) {
    const OffsetMapping m = p.map(s);
    // The last run may report kAllOnes64 as its count, so it is cut to what the source still
    // holds.
    const u64 n = std::min<u64>(m.count, total - s);
    // A run of zero sectors would leave s where it is and loop forever, so it counts as a failure.
    if (n == 0) return false;
    if (m.delta != OffsetProvider::kNotCopied) {
      for (u64 at = s; at < s + n;) {
        const u32 k = static_cast<u32>(std::min<u64>(256, s + n - at));
        const u64 dst = static_cast<u64>(static_cast<s64>(at) + m.delta);
        if (dst + k > to.blockCount()) return false;
        if (from.read(at, k, buf.data()) != k || to.write(dst, k, buf.data()) != k) return false;
        at += k;
      }
    }
    s += n;
  }
  return to.flush();
}

// Progress as the clone task's counters receive it.
class RecordedProgress : public ProgressSink {
 public:
  void setTotal(u32 t) override { total_ = t; }
  u32 total() override { return total_; }
  void setDone(u32 d) override {
    // A step is compared with the previous value and with the total known at that moment, so the
    // total has to be set before any progress above zero is reported. Both flags stick once set.
    backwards_ = backwards_ || d < done_;
    beyond_ = beyond_ || d > total_;
    done_ = d;
    ++calls_;
  }
  u32 done() override { return done_; }
  u32 total_ = 0, done_ = 0, calls_ = 0;
  bool backwards_ = false, beyond_ = false;
};

// Runs the whole relocation by hand: copy the sectors through the provider, then let fixupTarget()
// finish the target, and only then check it as a volume. The copy alone does not yet make a target
// that matches its new geometry.
TEST(FatOffsetProvider, FixupReportsItsProgress) {
  struct Case {
    const char* name;
    u32 bits, sectorSize, spc, mebibytes;
    u64 target;
    s32 type;  // afterwards
  } cases[] = {{"fat16 becomes fat32", 16, 512, 2, 12, 102400, kFsFat32},
               {"fat16 of 4096-byte sectors becomes fat32", 16, 4096, 2, 40, 70000, kFsFat32},
               {"fat32 grown", 32, 512, 1, 40, 131072, kFsFat32},
               {"fat16 shrunk", 16, 512, 4, 16, 20480, kFsFat16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string image = tmp.file("v.img"), out = tmp.file("t.img");
    ASSERT_TRUE(makeVolume(image, {c.name, c.bits, c.sectorSize, c.spc, c.mebibytes}));
    ASSERT_TRUE(fillVolume(image, tmp.file("tree"), tmp.path()));
    // The target size counts sectors of the case's own sector size, so 70000 sectors of 4096 bytes
    // make a file of 286720000 bytes.
    ASSERT_EQ(run("truncate -s " + std::to_string(c.target * c.sectorSize) + " " + shellQuote(out)), 0);
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, c.sectorSize));
      ASSERT_TRUE(v);
      Ref<FATOffsetProvider> p = refCast<FATOffsetProvider>(v->createOffsetProvider(0, c.target));
      ASSERT_TRUE(p);
      Ref<BlockDev> from = imageDevice(image, c.sectorSize), to = imageDevice(out, c.sectorSize);
      ASSERT_TRUE(copyThrough(*p, *from, *to));
      Ref<RecordedProgress> progress(new RecordedProgress());
      ASSERT_TRUE(p->fixupTarget(to, progress));
      EXPECT_GT(progress->total_, 0u);
      // More than two calls shows that progress is reported along the way, not just at the start
      // and the end.
      EXPECT_GT(progress->calls_, 2u);
      EXPECT_EQ(progress->done_, progress->total_);
      EXPECT_FALSE(progress->backwards_);
      EXPECT_FALSE(progress->beyond_);
    }
    // The volume, provider and both devices go out of scope before the image is checked from
    // outside.
    EXPECT_TRUE(fsckClean(out));
    Ref<FATFileSystemBase> t = openFatFileSystem(imageDevice(out, c.sectorSize));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->fileSystemType(), c.type);
    EXPECT_EQ(t->sizeSectors(), c.target);
    EXPECT_EQ(volumeChecksums(out, tmp.file("out")), checksums(tmp.file("tree")));
  }
}

TEST(FatOffsetProvider, StoredFormRoundTripsAndBadValuesAreRefused) {
  TempDir tmp;
  const std::string image = tmp.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat16", 16, 512, 4, 16}));
  ASSERT_TRUE(fillVolume(image, tmp.file("tree"), tmp.path()));
  Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512));
  ASSERT_TRUE(v);
  // The source has 16 MiB, 32768 sectors, so 20000 is a shrink. That makes the provider relocate
  // clusters and gives the stored form items to carry.
  Ref<FATOffsetProvider> p = refCast<FATOffsetProvider>(v->createOffsetProvider(0, 20000));
  ASSERT_TRUE(p && p->relocates());
  Ref<fuzzing::BytesOut> out(new fuzzing::BytesOut());
  ASSERT_TRUE(p->save(out));
  const std::vector<u8> stored = out->bytes;
  Ref<FATOffsetProvider> q = FATOffsetProvider::createEmpty();
  // An empty provider answers without a geometry.
  EXPECT_EQ(q->map(5).count, kAllOnes64);
  // Called only to show that it returns without a geometry; its value does not matter here.
  q->sectorCeiling();
  EXPECT_FALSE(q->fixupTarget(imageDevice(image, 512), nullptr));
  ASSERT_TRUE(q->load(Ref<InStrm>(new fuzzing::BytesIn(stored.data(), stored.size(), 7))));
  EXPECT_EQ(q->requiredSectors(), p->requiredSectors());
  ASSERT_EQ(q->items().size(), p->items().size());
  q->setSectorLimit(20000);
  // A step of 97 leaves remainder 1 when divided by 4, so successive samples fall on each of the
  // four positions within a cluster while they spread over all areas.
  for (u64 s = 0; s < v->sizeSectors(); s += 97) {
    OffsetMapping a = p->map(s), c = q->map(s);
    ASSERT_EQ(a.delta, c.delta) << s;
    ASSERT_EQ(a.count, c.count) << s;
  }
  // Values a volume cannot have, and short forms.
  struct Bad {
    const char* what;
    size_t offset;
    u32 value;
  } bad[] = {{"sectors per cluster 3", 0, 3},   {"no FATs", 4, 0},       {"FAT size 0", 16, 0},
             {"bytes per sector 3000", 24, 3000}, {"a huge map count", 36, 0x7FFFFFFF}};
  for (const Bad& c : bad) {
    // Each bad value goes into a fresh copy of a form that loads, so the refusal can only come
    // from that one field.
    std::vector<u8> s = stored;
    le::put32(s.data() + c.offset, c.value);
    Ref<FATOffsetProvider> r = FATOffsetProvider::createEmpty();
    EXPECT_FALSE(r->load(Ref<InStrm>(new fuzzing::BytesIn(s.data(), s.size(), 64)))) << c.what;
  }
  // The cuts end inside the geometry, after three of the four bytes of the map count at offset 36,
  // and one byte before the end.
  for (size_t cut : {size_t{10}, size_t{39}, stored.size() - 1}) {
    Ref<FATOffsetProvider> r = FATOffsetProvider::createEmpty();
    EXPECT_FALSE(r->load(Ref<InStrm>(new fuzzing::BytesIn(stored.data(), cut, 64)))) << cut;
    // A load that fails must not leave part of a geometry behind: zero sectors per cluster is
    // still the empty state.
    EXPECT_EQ(r->source().sectorsPerCluster, 0u);  // left as it was
  }
}

// The entry of `name` (8.3, blank-padded) in `dir` gets `cluster`.
bool pointEntry(const Ref<FatDirectory>& dir, const char* name, u32 cluster) {
  u8 e[32];
  // A first name byte of 0 ends a directory, so nothing after it is looked at. If the name is not
  // found the function returns false and writes nothing.
  for (u32 i = 0; dir->readEntry(i, e) && e[0] != 0; ++i) {
    if (std::memcmp(e, name, 11) != 0) continue;
    le::put16(e + 26, static_cast<u16>(cluster));
    // The cluster number is split: low half at 26, high half at 20. FAT16 numbers fit in the low
    // half, so the high half is written as 0 there and one function serves both types.
    le::put16(e + 20, static_cast<u16>(cluster >> 16));
    return dir->writeEntry(i, e);
  }
  return false;
}

TEST(FatOffsetProvider, DamagedTreesAreNotDefragmented) {
  struct Case {
    const char* what;
    bool cycle;
    u32 bits;
  } cases[] = {{"directory cycle, FAT16", true, 16}, {"directory cycle, FAT32", true, 32},
               {"cross-linked files", false, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string image = tmp.file("v.img");
    ASSERT_TRUE(makeVolume(image, {"v", c.bits, 512, 1, c.bits == 32 ? 40u : 16u}));
    ASSERT_TRUE(randomFile(tmp.file("a/b/f.bin"), 3000));
    ASSERT_TRUE(randomFile(tmp.file("a/g.bin"), 5000));
    ASSERT_EQ(mt("copy", image, "-s -Q " + shellQuote(tmp.file("a")) + " ::/"), 0);
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512), FatAccess::Write);
      ASSERT_TRUE(v);
      Ref<FatDirectory> a = v->openDirectory(String::create("a"), kFatOpenWrite);
      ASSERT_TRUE(a);
      if (c.cycle) {
        // B now starts at the cluster of its own parent, so a walk that follows a/b finds b again,
        // without end.
        ASSERT_TRUE(pointEntry(a, "B          ", a->firstCluster()));
      } else {
        Ref<FatDirectory> b = v->openDirectory(String::create("a/b"), 0);
        u8 e[32];
        u32 fCluster = 0;
        for (u32 i = 0; b->readEntry(i, e) && e[0] != 0; ++i)
          if (std::memcmp(e, "F       BIN", 11) == 0) fCluster = le::get16(e + 26);
        ASSERT_NE(fCluster, 0u);
        // G now starts on F's chain, so two files own the same clusters. Moving them for one file
        // would break the other, which is why such a tree must stay in place.
        ASSERT_TRUE(pointEntry(a, "G       BIN", fCluster));
      }
      ASSERT_TRUE(v->flush());
    }
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512));
    ASSERT_TRUE(v);
    const u64 total = v->sizeSectors();
    // Growing can leave every cluster in the order it has, but shrinking has to move clusters and
    // so needs a sound tree. Cross-linked files therefore still allow growth without relocation,
    // while a cycle refuses both.
    Ref<OffsetProvider> grow = v->createOffsetProvider(0, total + 1000);
    Ref<OffsetProvider> shrink = v->createOffsetProvider(0, total - 100);
    EXPECT_FALSE(shrink);
    if (c.cycle) {
      EXPECT_FALSE(grow);
    } else {
      Ref<FATOffsetProvider> p = refCast<FATOffsetProvider>(grow);
      ASSERT_TRUE(p);
      EXPECT_FALSE(p->relocates());
      EXPECT_EQ(p->requiredSectors(), total);
    }
  }
}

TEST(FatResizeLimits, SizesByType) {
  struct Case {
    const char* name;
    u32 bits, spc, mebibytes;
    bool resizable;
    // The FAT16 limits are 65524 clusters times the cluster size: 262096 for 4 sectors and 131048
    // for 2. For FAT32 the possible size rests on 0x0FFFFFF4 clusters and is far above the
    // recommended one.
    u64 maxRecommended, maxPossible;
  } cases[] = {
      {"fat16 4 sectors per cluster", 16, 4, 16, true, 262096, 262096},
      {"fat16 2 sectors per cluster", 16, 2, 12, true, 131048, 131048},
      {"fat32 8 sectors per cluster", 32, 8, 300, true, 536870912, u64{8} * (0x0FFFFFF5 - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string image = tmp.file("v.img");
    ASSERT_TRUE(makeVolume(image, {c.name, c.bits, 512, c.spc, c.mebibytes}));
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512));
    ASSERT_TRUE(v);
    u64 lo = 0, rec = 0, hi = 0;
    EXPECT_EQ(v->getSizes(&lo, &rec, &hi), c.resizable);
    EXPECT_EQ(rec, c.maxRecommended);
    EXPECT_EQ(hi, std::min<u64>(c.maxPossible, kAllOnes32));
    const u64 minClusters = c.bits == 32 ? 65525 : 4085;
    // A volume with fewer clusters would be read as another FAT type, so the minimum must hold at
    // least 4085 or 65525 of them; for FAT16 with 4 sectors per cluster that is 16340 sectors.
    EXPECT_GE(lo, minClusters * c.spc);
    EXPECT_FALSE(v->resize(v->sizeSectors() - 1, nullptr, nullptr));
  }
  TempDir tmp;
  const std::string image = tmp.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat12", 12, 512, 0, 2}));
  Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(image, 512));
  ASSERT_TRUE(v);
  u64 lo = 0, rec = 0, hi = 0;
  EXPECT_FALSE(v->getSizes(&lo, &rec, &hi));
  // FAT12 reports one size for all three limits, and it counts the sectors of the clusters only,
  // without the reserved area, FATs and root.
  const u64 clusters = u64{v->geometry().clusterCount} * v->geometry().sectorsPerCluster;
  EXPECT_EQ(lo, clusters);
  EXPECT_EQ(rec, clusters);
  EXPECT_EQ(hi, clusters);
  EXPECT_FALSE(v->resize(8192, nullptr, nullptr));
}

}  // namespace

namespace {

// A volume whose FAT has room for more clusters (made large, then its
// recorded size cut) grows in place up to what its FAT numbers; a FAT
// without room keeps its size.
TEST(FatResizeInPlace, GrowsWithinItsFat) {
  struct Case {
    const char* name;
    u32 bits;
    u32 spc;
    u32 mebibytes;
    u32 cutTo;     // sectors recorded before the resize
    u64 expected;  // sectors afterwards
  } cases[] = {{"fat32", 32, 1, 64, 98304, 131072}, {"fat16", 16, 4, 32, 40000, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string image = tmp.file("v.img");
    ASSERT_TRUE(makeVolume(image, {c.name, c.bits, 512, c.spc, c.mebibytes}));
    ASSERT_TRUE(randomFile(tmp.file("tree/a.bin"), 100000));
    ASSERT_EQ(mt("copy", image, "-s -Q " + shellQuote(tmp.file("tree/a.bin")) + " ::/"), 0);
    {
      Ref<BlockDev> dev = imageDevice(image, 512);
      std::vector<u8> b(512);
      // FAT32 keeps a backup boot sector, at sector 6 here, and both must record the same size.
      // For FAT16 the second pass just writes sector 0 again.
      for (u32 s : {0u, c.bits == 32 ? 6u : 0u}) {
        ASSERT_EQ(dev->read(s, 1, b.data()), 1u);
        // The size has to come from the 32-bit field, so the 16-bit one is cleared. The edit
        // precedes opening the volume, which thus sees the smaller size while its FAT keeps the
        // room of the larger one.
        le::put16(b.data() + 19, 0);
        le::put32(b.data() + 32, c.cutTo);
        ASSERT_EQ(dev->write(s, 1, b.data()), 1u);
      }
      Ref<FATFileSystemBase> v = openFatFileSystem(dev, FatAccess::Write);
      ASSERT_TRUE(v);
      u32 done = 0, total = 0;
      ASSERT_TRUE(v->resize(u64{c.mebibytes} * 2048, &done, &total));
      EXPECT_EQ(done, total);
      EXPECT_EQ(v->sizeSectors(), c.expected);
    }
    EXPECT_TRUE(fsckClean(image));
    EXPECT_EQ(minfoValue(image, "big size"), std::to_string(c.expected) + " sectors");
    EXPECT_EQ(volumeChecksums(image, tmp.file("out")), checksums(tmp.file("tree")));
  }
}

}  // namespace

namespace {

// Grown in place into more room than its FAT numbers, a volume takes only
// the clusters its FAT has entries for: a larger recorded size would leave
// clusters that no FAT entry covers.
TEST(FatResizeInPlace, StopsWhereItsFatEnds) {
  TempDir tmp;
  const std::string image = tmp.file("v.img");
  ASSERT_TRUE(makeVolume(image, {"fat16", 16, 512, 1, 8}));
  ASSERT_TRUE(randomFile(tmp.file("tree/a.bin"), 100000));
  ASSERT_EQ(mt("copy", image, "-s -Q " + shellQuote(tmp.file("tree/a.bin")) + " ::/"), 0);
  // Only the file grows, from 8 to 12 MiB or 24576 sectors; the FAT and the recorded size stay as
  // they were made.
  ASSERT_EQ(truncate(image.c_str(), 12 << 20), 0);
  u64 grown = 0;
  {
    Ref<BlockDev> dev = imageDevice(image, 512);
    Ref<FATFileSystemBase> v = openFatFileSystem(dev, FatAccess::Write);
    ASSERT_TRUE(v);
    const u64 before = v->sizeSectors();
    u32 done = 0, total = 0;
    ASSERT_TRUE(v->resize(24576, &done, &total));
    grown = v->sizeSectors();
    EXPECT_GE(grown, before);
    // The exact size depends on how much spare room rounding left in the FAT, so only the bounds
    // are fixed, and the size reached is used for the checks below.
    EXPECT_LT(grown, 24576u);
  }
  EXPECT_TRUE(fsckClean(image));
  // A size below 65536 sectors fits the 16-bit field as well as the 32-bit one, so it may be shown
  // under either name.
  EXPECT_EQ(minfoValue(image, "big size").empty() ? minfoValue(image, "small size") : minfoValue(image, "big size"),
            std::to_string(grown) + " sectors");
  EXPECT_EQ(volumeChecksums(image, tmp.file("out")), checksums(tmp.file("tree")));
}

}  // namespace
