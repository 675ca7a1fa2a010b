// FAT volumes whose FATs are not what a fresh volume holds, copied through
// the clone task onto targets filled with 0xA5: a sector lost in FAT 1, a
// FAT32 whose second FAT is the active one, a stale FSInfo free count, and
// cross-linked, looping or out-of-range chains. The engine must copy every
// cluster any FAT copy records, offer no shrink it cannot do, and a FAT16
// volume made FAT32 must keep boot code that can read it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/clone/tests/clonetask_testutil.h"
#include "engine/enginelog.h"
#include "engine/fat/fatbootcode.h"
#include "engine/fat/fatoffsetprovider.h"
#include "engine/fat/fatvolume.h"
#include "engine/fat/tests/fat_testutil.h"
#include "engine/fs/areainfo.h"
#include "platform/core/le.h"
#include "engine/partition/parttypes.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"

using namespace Orvane14;
using namespace fattest;
using tasktest::Done;

namespace {

std::vector<u8> readBytes(const std::string& path, u64 offset, u64 n) {
  std::vector<u8> b(n);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  if (!f) b.clear();
  return b;
}

bool writeBytes(const std::string& path, u64 offset, const std::vector<u8>& b) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

// The geometry the boot sector of an image gives; every patch offset below
// is computed from it.
fat::Geometry geometryOf(const std::string& image) {
  fat::Geometry g;
  std::vector<u8> boot = readBytes(image, 0, 512);
  EXPECT_EQ(boot.size(), 512u);
  if (boot.size() == 512) {
    EXPECT_EQ(fat::parseGeometry(boot.data(), 512, &g), fat::GeometryError::None);
  }
  return g;
}

u64 entryByte(const fat::Geometry& g, u32 copy, u32 n) {
  return (u64{g.reservedSectors} + u64{copy} * g.fatSize) * g.bytesPerSector + u64{n} * (g.bitsPerEntry() / 8);
}

u32 entryOf(const std::string& image, const fat::Geometry& g, u32 copy, u32 n) {
  std::vector<u8> b = readBytes(image, entryByte(g, copy, n), 4);
  if (b.size() != 4) return 0;
  return g.type == fat::FatType::Fat32 ? le::get32(b.data()) & 0x0FFFFFFF : le::get16(b.data());
}

bool setEntry(const std::string& image, const fat::Geometry& g, u32 n, u32 v) {
  std::vector<u8> b(g.bitsPerEntry() / 8);
  if (b.size() == 4) le::put32(b.data(), v);
  else le::put16(b.data(), static_cast<u16>(v));
  bool ok = true;
  for (u32 k = 0; k < g.fatCount; ++k) ok = writeBytes(image, entryByte(g, k, n), b) && ok;
  return ok;
}


// The chains of the FAT, head first, from the heads that no entry links to.
std::vector<std::vector<u32>> chainsOf(const std::string& image, const fat::Geometry& g) {
  std::vector<u32> e(g.clusterCount + 2);
  for (u32 c = 2; c < g.clusterCount + 2; ++c) e[c] = entryOf(image, g, 0, c);
  std::vector<u8> linked(e.size());
  for (u32 c = 2; c < e.size(); ++c)
    if (e[c] >= 2 && e[c] < e.size()) linked[e[c]] = 1;
  std::vector<std::vector<u32>> chains;
  for (u32 c = 2; c < e.size(); ++c) {
    if (e[c] == 0 || linked[c]) continue;
    std::vector<u32> chain{c};
    for (u32 at = c; e[at] >= 2 && e[at] < e.size() && chain.size() < e.size(); at = e[at]) chain.push_back(e[at]);
    chains.push_back(chain);
  }
  return chains;
}

// Thousands of small files in one folder, beside the tree of fillVolume.
bool manySmallFiles(const std::string& image, const std::string& tree, u32 count) {
  const std::string d = tree + "/crowd";
  if (run("mkdir -p " + shellQuote(d) + " && cd " + shellQuote(d) + " && for i in $(seq 1 " + std::to_string(count) +
          "); do head -c $((i % 700 + 1)) /dev/urandom > f$i.txt; done") != 0)
    return false;
  return mt("copy", image, "-s -Q " + shellQuote(d) + " ::/") == 0;
}

bool fillA5(const std::string& path, u64 bytes) {
  return run("rm -f " + shellQuote(path) + " && head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' '\\245' > " +
             shellQuote(path)) == 0;
}

// FAT copy 2 written over FAT copy 1 and mirroring turned on: what a
// checker's repair of a lost FAT 1 sector does, so that fsck.fat and
// mtools judge the data the copy carried.
bool takeSecondFat(const std::string& image) {
  const fat::Geometry g = geometryOf(image);
  const u64 bytes = u64{g.fatSize} * g.bytesPerSector;
  std::vector<u8> second = readBytes(image, (u64{g.reservedSectors} + g.fatSize) * g.bytesPerSector, bytes);
  if (second.size() != bytes || !writeBytes(image, u64{g.reservedSectors} * g.bytesPerSector, second)) return false;
  if (g.type != fat::FatType::Fat32) return true;
  bool ok = writeBytes(image, fat::bs::kExtFlags, {0, 0});
  if (g.backupBootSector != 0) ok = writeBytes(image, u64{g.backupBootSector} * g.bytesPerSector + fat::bs::kExtFlags, {0, 0}) && ok;
  return ok;
}

enum class Damage { None, ZeroFat1Sector, SecondFatActive, CrossLink, Loop, OutOfRange, StaleFsInfo };

// Damages `image` as `d` says; the FAT sector lost or the links changed
// hold entries of files that are on the volume.
bool damage(const std::string& image, Damage d) {
  const fat::Geometry g = geometryOf(image);
  std::vector<std::vector<u32>> chains = chainsOf(image, g);
  if (chains.size() < 3) return false;
  // The longest chains: files of several clusters.
  std::sort(chains.begin(), chains.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const std::vector<u32>& a = chains[0];
  const std::vector<u32>& b = chains[1];
  switch (d) {
    case Damage::None: return true;
    case Damage::ZeroFat1Sector: {
      // The FAT 1 sector that holds the entry of the middle of the longest
      // chain: its clusters are then recorded in FAT 2 alone.
      const u64 at = entryByte(g, 0, a[a.size() / 2]) / g.bytesPerSector * g.bytesPerSector;
      return writeBytes(image, at, std::vector<u8>(g.bytesPerSector, 0));
    }
    case Damage::SecondFatActive: {
      // Mirroring off, FAT 2 active, FAT 1 stale: its first sectors zeroed
      // after entries 0 and 1.
      std::vector<u8> flags(2);
      le::put16(flags.data(), 0x81);
      bool ok = writeBytes(image, fat::bs::kExtFlags, flags) &&
                writeBytes(image, u64{g.backupBootSector} * g.bytesPerSector + fat::bs::kExtFlags, flags);
      const u64 fat1 = u64{g.reservedSectors} * g.bytesPerSector;
      return ok && writeBytes(image, fat1 + 8, std::vector<u8>(4 * g.bytesPerSector - 8, 0));
    }
    case Damage::CrossLink: return setEntry(image, g, a.back(), b[b.size() / 2]);
    case Damage::Loop: return setEntry(image, g, a.back(), a.front());
    case Damage::OutOfRange: return setEntry(image, g, a.back(), g.clusterCount + 7);
    case Damage::StaleFsInfo: {
      // A free count of nearly the whole volume: only a hint, and wrong.
      std::vector<u8> count(4);
      le::put32(count.data(), g.clusterCount - 5);
      return writeBytes(image, u64{g.fsInfoSector} * g.bytesPerSector + fat::fsinfo::kFreeCount, count);
    }
  }
  return false;
}

// The data of every cluster that a kept FAT copy of `source` records in
// use is on `target`.
std::string unequalUsedClusters(const std::string& source, const std::string& target) {
  const fat::Geometry g = geometryOf(source);
  std::string bad;
  for (u32 c = 2; c < g.clusterCount + 2; ++c) {
    bool used = false;
    for (u32 k = 0; k < g.fatCount; ++k)
      if ((g.mirrored || k == g.activeFat) && entryOf(source, g, k, c) != 0) used = true;
    if (!used) continue;
    const u64 at = g.clusterToSector(c) * g.bytesPerSector;
    if (readBytes(source, at, g.bytesPerCluster()) != readBytes(target, at, g.bytesPerCluster()))
      bad += std::to_string(c) + " ";
  }
  return bad;
}

struct VolumeCopy {
  u64 sectorsWritten = 0;
  bool ok = false;
};

// A used-area copy of the volume `source` onto the volume `target` of the
// same size through the clone task.
VolumeCopy cloneVolume(const std::string& source, const std::string& target) {
  VolumeCopy r;
  Ref<BlockDev> from = imageDevice(source, 512), to = imageDevice(target, 512);
  if (!from || !to) return r;
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::create(to, kAllOnes64, String::create("dst")));
  Ref<CopyTask> task = MultiSparsaTask::create(Medium::create(from, kAllOnes64, String::create("src")), targets,
                                               0x80000, false, true, true, nullptr, false, true, 0, 0, false);
  if (!task) return r;
  Ref<Done> done = Done::create();
  refCast<MultiSparsaTaskImpl>(task)->setCompletionListener(done);
  task->start();
  if (!done->sem->wait(120000)) return r;
  r.ok = task->isFinished() && task->readErrors() == 0 && task->totalWriteErrors() == 0;
  r.sectorsWritten = task->sectorsWritten(0);
  EngineLog::instance()->setOutput(0, Debug::out());
  return r;
}

// The volume copied onto a partition of `targetSectors` (0: the smallest
// size the analysis offers) of a disk pre-filled with 0xA5; the partition's
// volume is cut out to `part`. `offered` gets the smallest size offered.
bool cloneToPartition(const testsupport::TempDir& dir, const std::string& vol, u8 partitionType, u64 targetSectors,
                      const std::string& part, u64* offered, u64* volumeSectorsOut) {
  const u64 kLead = 2048;
  const std::string src = dir.file("src.img"), dst = dir.file("dst.img");
  const u64 volSectors = geometryOf(vol).totalSectors;
  char type[8];
  std::snprintf(type, sizeof type, "%x", partitionType);
  auto table = [&](const std::string& path, u64 partSectors) {
    return run("printf 'label: dos\\n" + std::to_string(kLead) + "," + std::to_string(partSectors) + "," + type +
               "\\n' | sfdisk -q " + shellQuote(path) + " >/dev/null 2>&1") == 0;
  };
  if (run("rm -f " + shellQuote(src) + " && truncate -s " + std::to_string((kLead + volSectors) * 512) + " " +
          shellQuote(src)) != 0 ||
      !table(src, volSectors) ||
      run("dd if=" + shellQuote(vol) + " of=" + shellQuote(src) + " bs=512 seek=" + std::to_string(kLead) +
          " conv=notrunc status=none") != 0)
    return false;
  if (!fillA5(dst, (kLead + std::max(targetSectors, volSectors) + 2048) * 512)) return false;
  testsupport::ScopedEnv drives("VORTALY_DRIVES", (src + "," + dst).c_str());
  testsupport::ScopedEnv volumes("VORTALY_VOLUMES", nullptr);
  testsupport::ScopedEnv host("VORTALY_HOST", nullptr);
  DeviceRegistry::reload();
  bool ok = false;
  {
    Ref<Medium> from = Medium::create(BlockDev::create(String::create("W32_PHYS_BD0")), kAllOnes64, String::create("s"));
    Ref<Medium> to = Medium::create(BlockDev::create(String::create("W32_PHYS_BD1")), kAllOnes64, String::create("t"));
    if (!from->device() || !to->device()) return false;
    Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(from);
    if (!areas) return false;
    Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
    for (u32 k = 0; k < areas->count(); ++k) {
      AreaInfo a = areas->get(k);
      if (a.areaType == kAreaPartition) {
        *offered = a.minSize;
        if (targetSectors == 0) targetSectors = a.minSize;
      }
      a.targetSizes.clear();
      a.targetSizes.append(a.areaType == kAreaPartition ? targetSectors : a.currentSize);
      chosen->append(a);
    }
    Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
    targets->append(to);
    Ref<CopyTask> task =
        MultiSparsaTask::create(from, targets, 0x80000, false, true, true, chosen, true, false, 0, 0, false);
    if (!task) return false;
    Ref<Done> done = Done::create();
    refCast<MultiSparsaTaskImpl>(task)->setCompletionListener(done);
    task->start();
    if (!done->sem->wait(120000)) return false;
    ok = task->isFinished() && task->readErrors() == 0 && task->totalWriteErrors() == 0;
  }
  EngineLog::instance()->setOutput(0, Debug::out());
  DeviceRegistry::reload();
  std::string t;
  run("sfdisk -d " + shellQuote(dst) + " 2>/dev/null", &t);
  const size_t at = t.find("start=");
  if (at == std::string::npos) return false;
  const u64 start = std::stoull(t.substr(t.find_first_not_of(' ', at + 6)));
  const u64 size = std::stoull(t.substr(t.find_first_not_of(' ', t.find("size=", at) + 5)));
  *volumeSectorsOut = size;
  return ok && run("dd if=" + shellQuote(dst) + " of=" + shellQuote(part) + " bs=512 skip=" + std::to_string(start) +
                   " count=" + std::to_string(size) + " status=none") == 0;
}

// Runs `body` in a fresh directory that is also the working directory, as
// the task writes its log where it runs.
template <class Body>
void inTempDir(Body body) {
  char oldDir[PATH_MAX] = {};
  ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
  testsupport::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  body(dir);
  ASSERT_EQ(chdir(oldDir), 0);
}

}  // namespace

// What the engine answers for a damaged FAT: no smaller size, no provider
// for one; the same size and growth are still laid out.
TEST(FatDamage, DamagedFatsAreNotOfferedAShrink) {
  struct Case {
    const char* name;
    const char* mkfs;
    u32 mebibytes;
    Damage damage;
    bool damaged;
  };
  const Case cases[] = {
      {"fat16 sound", "-F 16 -s 4", 16, Damage::None, false},
      {"fat32 sound", "-F 32 -s 1", 40, Damage::None, false},
      {"fat16 cross-linked", "-F 16 -s 4", 16, Damage::CrossLink, true},
      {"fat32 cross-linked", "-F 32 -s 1", 40, Damage::CrossLink, true},
      {"fat16 looping chain", "-F 16 -s 4", 16, Damage::Loop, true},
      {"fat32 chain out of range", "-F 32 -s 1", 40, Damage::OutOfRange, true},
      {"fat16 sector lost in FAT 1", "-F 16 -s 4", 16, Damage::ZeroFat1Sector, true},
      // Mirroring off: FAT 1 is not the FAT, whatever it holds.
      {"fat32 FAT 2 active", "-F 32 -s 1", 40, Damage::SecondFatActive, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string vol = dir.file("vol.img");
    ASSERT_EQ(run("truncate -s " + std::to_string(c.mebibytes) + "M " + shellQuote(vol) +
                  " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat " + c.mkfs + " " + shellQuote(vol) + " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(fillVolume(vol, dir.file("tree"), dir.path()));
    ASSERT_TRUE(damage(vol, c.damage));
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(vol, 512));
    ASSERT_TRUE(v);
    const u64 total = v->sizeSectors();
    EXPECT_EQ(v->health().damaged, c.damaged) << v->health().reason;
    u64 minSize = 0, maxRec = 0, maxPos = 0;
    ASSERT_TRUE(v->getSizes(&minSize, &maxRec, &maxPos));
    const u64 smaller = total - total / 8;
    if (c.damaged) {
      EXPECT_FALSE(v->health().reason.empty());
      EXPECT_EQ(minSize, total);
      EXPECT_FALSE(v->createOffsetProvider(0, smaller));
      EXPECT_FALSE(v->createOffsetProvider(smaller, smaller));
    } else {
      EXPECT_LT(minSize, smaller);
      EXPECT_TRUE(v->createOffsetProvider(0, smaller));
    }
    // The same size and a growth are laid out either way.
    EXPECT_TRUE(v->createOffsetProvider(0, total));
    EXPECT_TRUE(v->createOffsetProvider(total * 2, total * 2));
  }
}

// A used-area copy of a volume at its own size carries every cluster any
// kept FAT copy records, onto a target that held 0xA5 everywhere.
TEST(FatDamage, UsedAreaCopyCarriesEveryRecordedCluster) {
  struct Case {
    const char* name;
    const char* mkfs;
    u32 mebibytes;
    Damage damage;
    bool mendWithSecondFat;  // FAT 1 is wrong on the copy as on the source
  };
  const Case cases[] = {
      {"fat16 sector lost in FAT 1", "-F 16 -s 4", 16, Damage::ZeroFat1Sector, true},
      {"fat32 sector lost in FAT 1", "-F 32 -s 1", 40, Damage::ZeroFat1Sector, true},
      {"fat32 FAT 2 active", "-F 32 -s 1", 40, Damage::SecondFatActive, false},
      {"fat16 cross-linked", "-F 16 -s 4", 16, Damage::CrossLink, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inTempDir([&](const testsupport::TempDir& dir) {
      const std::string vol = dir.file("vol.img"), copy = dir.file("copy.img");
      ASSERT_EQ(run("truncate -s " + std::to_string(c.mebibytes) + "M " + shellQuote(vol) +
                    " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat " + c.mkfs + " " + shellQuote(vol) + " >/dev/null 2>&1"),
                0);
      ASSERT_TRUE(fillVolume(vol, dir.file("tree"), dir.path()));
      ASSERT_TRUE(manySmallFiles(vol, dir.file("tree"), 1500));
      const std::string sums = checksums(dir.file("tree"));
      ASSERT_TRUE(damage(vol, c.damage));
      ASSERT_TRUE(fillA5(copy, u64{c.mebibytes} << 20));
      const VolumeCopy r = cloneVolume(vol, copy);
      ASSERT_TRUE(r.ok);
      // The used clusters and what bridges them, not the whole volume.
      EXPECT_LT(r.sectorsWritten, (u64{c.mebibytes} << 11) * 3 / 4);
      EXPECT_EQ(unequalUsedClusters(vol, copy), "");
      if (c.damage == Damage::CrossLink) return;  // its files share clusters: no checksum holds
      if (c.mendWithSecondFat) {
        ASSERT_TRUE(takeSecondFat(copy));
      }
      // mtools reads the active FAT; the checker wants the copies alike.
      EXPECT_EQ(volumeChecksums(copy, dir.file("out")), sums);
      if (!c.mendWithSecondFat) {
        ASSERT_TRUE(takeSecondFat(copy));
      }
      EXPECT_TRUE(fsckClean(copy));
      EXPECT_EQ(volumeChecksums(copy, dir.file("out2")), sums);
    });
  }
}

// A FAT32 whose FSInfo says it is nearly empty: the smallest size offered
// comes from its FAT, and the shrink to it succeeds.
TEST(FatDamage, StaleFreeCountHintDoesNotSetTheMinimum) {
  inTempDir([&](const testsupport::TempDir& dir) {
    const std::string vol = dir.file("vol.img"), part = dir.file("part.img");
    ASSERT_EQ(run("truncate -s 100M " + shellQuote(vol) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 32 -s 1 " +
                  shellQuote(vol) + " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(fillVolume(vol, dir.file("tree"), dir.path()));
    ASSERT_TRUE(manySmallFiles(vol, dir.file("tree"), 1200));
    // Large files, fragmented: written, every other deleted, written again.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(randomFile(dir.file("big/b" + std::to_string(i)), 8u << 20));
    ASSERT_EQ(mt("copy", vol, "-s -Q " + shellQuote(dir.file("big")) + " ::/"), 0);
    for (int i = 0; i < 6; i += 2) ASSERT_EQ(mt("del", vol, "::/big/b" + std::to_string(i)), 0);
    for (int i = 0; i < 6; i += 2) ASSERT_EQ(run("rm " + shellQuote(dir.file("big/b" + std::to_string(i)))), 0);
    ASSERT_TRUE(randomFile(dir.file("big/again"), 16u << 20));
    ASSERT_EQ(mt("copy", vol, "-Q " + shellQuote(dir.file("big/again")) + " ::/big/again"), 0);
    ASSERT_EQ(run("mv " + shellQuote(dir.file("big")) + " " + shellQuote(dir.file("tree/big"))), 0);
    const std::string sums = checksums(dir.file("tree"));
    ASSERT_TRUE(damage(vol, Damage::StaleFsInfo));
    u64 used = 0;
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(vol, 512));
      ASSERT_TRUE(v);
      EXPECT_FALSE(v->health().damaged);
      used = v->health().usedClusters;
      u64 minSize = 0;
      ASSERT_TRUE(v->getSizes(&minSize, nullptr, nullptr));
      // The data and the FATs that number it, whatever FSInfo says.
      EXPECT_GT(minSize, used + 2 * used * 4 / 512);
    }
    ASSERT_GT(used, 65525u);  // the data, not the type, sets the minimum
    u64 offered = 0, got = 0;
    ASSERT_TRUE(cloneToPartition(dir, vol, 0x0C, 0, part, &offered, &got));
    EXPECT_EQ(got, offered);
    EXPECT_LT(offered, u64{100} << 11);
    EXPECT_TRUE(fsckClean(part));
    Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(part, 512));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->sizeSectors(), offered);
    EXPECT_EQ(volumeChecksums(part, dir.file("out")), sums);
  });
}

// A FAT32 with mirroring off and FAT 2 active, FAT 1 stale: the shrink
// follows FAT 2, and the target's FATs start from its entries 0 and 1.
TEST(FatDamage, ShrinkFollowsTheActiveFat) {
  inTempDir([&](const testsupport::TempDir& dir) {
    const std::string vol = dir.file("vol.img"), part = dir.file("part.img");
    ASSERT_EQ(run("truncate -s 40M " + shellQuote(vol) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 32 -s 1 " +
                  shellQuote(vol) + " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(fillVolume(vol, dir.file("tree"), dir.path()));
    ASSERT_TRUE(manySmallFiles(vol, dir.file("tree"), 1000));
    const std::string sums = checksums(dir.file("tree"));
    ASSERT_TRUE(damage(vol, Damage::SecondFatActive));
    u64 offered = 0, got = 0;
    ASSERT_TRUE(cloneToPartition(dir, vol, 0x0C, 0, part, &offered, &got));
    EXPECT_EQ(got, offered);
    EXPECT_LT(offered, u64{40} << 11);
    EXPECT_EQ(volumeChecksums(part, dir.file("out")), sums);
    // Every copy of the target is the FAT: the checker finds them alike.
    EXPECT_TRUE(fsckClean(part));
  });
}

// A FAT16 volume grown past what FAT16 can number becomes FAT32; its boot
// code, which could read only FAT16, gives way to the engine's FAT32 code
// that starts the same loader.
TEST(FatDamage, ConvertedVolumeKeepsWorkingBootCode) {
  inTempDir([&](const testsupport::TempDir& dir) {
    const std::string vol = dir.file("vol.img"), part = dir.file("part.img");
    ASSERT_EQ(run("truncate -s 12M " + shellQuote(vol) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 16 -s 2 -n BOOTVOL " +
                  shellQuote(vol) + " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(fillVolume(vol, dir.file("tree"), dir.path()));
    // The code names its loader, as a system's boot sector does.
    const std::string loader = "KERNEL  SYS";
    ASSERT_TRUE(writeBytes(vol, 400, std::vector<u8>(loader.begin(), loader.end())));
    ASSERT_TRUE(randomFile(dir.file("tree/KERNEL.SYS"), 20000));
    ASSERT_EQ(mt("copy", vol, "-Q " + shellQuote(dir.file("tree/KERNEL.SYS")) + " ::/KERNEL.SYS"), 0);
    const std::string sums = checksums(dir.file("tree"));
    const std::vector<u8> before = readBytes(vol, 0, 512);
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(vol, 512));
      ASSERT_TRUE(v);
      const auto small = v->targetLayout(49152, 2048);
      EXPECT_FALSE(small.convertsToFat32);
      EXPECT_EQ(small.fileSystemType, kFsFat16);
      EXPECT_EQ(small.partitionType, 0x06);
      const auto grown = v->targetLayout(102400, 2048);
      EXPECT_TRUE(grown.convertsToFat32);
      EXPECT_EQ(grown.fileSystemType, kFsFat32);
      EXPECT_EQ(grown.partitionType, 0x0B);
      // Ending past 1024 x 255 x 63 sectors: the LBA type.
      EXPECT_EQ(v->targetLayout(102400, 1024ull * 255 * 63 - 102399).partitionType, 0x0C);
      EXPECT_EQ(v->targetLayout(102400, 1024ull * 255 * 63 - 102400).partitionType, 0x0B);
    }
    u64 offered = 0, got = 0;
    ASSERT_TRUE(cloneToPartition(dir, vol, 0x06, 102400, part, &offered, &got));
    EXPECT_EQ(got, 102400u);
    EXPECT_TRUE(fsckClean(part));
    EXPECT_EQ(volumeChecksums(part, dir.file("out")), sums);
    const std::vector<u8> boot = readBytes(part, 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    fat::Geometry g;
    ASSERT_EQ(fat::parseGeometry(boot.data(), 512, &g), fat::GeometryError::None);
    EXPECT_EQ(g.type, fat::FatType::Fat32);
    EXPECT_EQ(g.totalSectors, 102400u);
    EXPECT_EQ(g.reservedSectors, 32u);
    EXPECT_EQ(g.fsInfoSector, 1u);
    EXPECT_EQ(g.backupBootSector, 6u);
    EXPECT_TRUE(g.mirrored);
    // Jump to the code, the code, the loader's name, the signature.
    EXPECT_EQ(boot[0], 0xEB);
    EXPECT_EQ(boot[1], fat::bs::kBootCode32 - 2);
    EXPECT_EQ(boot[2], 0x90);
    std::vector<u8> code(fat::fat32BootCode().begin(), fat::fat32BootCode().end());
    std::copy(loader.begin(), loader.end(), code.begin() + fat::kFat32BootNameOffset);
    EXPECT_EQ(std::vector<u8>(boot.begin() + fat::bs::kBootCode32, boot.begin() + fat::bs::kBootCode32 + code.size()),
              code);
    EXPECT_EQ(le::get16(boot.data() + fat::bs::kSignature), 0xAA55);
    // The extended fields moved to their FAT32 places.
    EXPECT_EQ(std::vector<u8>(boot.begin() + 67, boot.begin() + 82), std::vector<u8>(before.begin() + 39, before.begin() + 54));
    EXPECT_EQ(boot[66], before[38]);
    EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
    EXPECT_EQ(readBytes(part, 6 * 512, 512), boot);
  });
}

TEST(FatBootCode, LoaderNamesInBootCode) {
  struct Case {
    const char* text;
    const char* name;  // null: none found
  };
  const Case cases[] = {
      {"IO      SYSMSDOS   SYS", "IO      SYS"},
      {"\x01\x02NTLDR      \x0d\x0a", "NTLDR      "},
      {"Remove disks or other media.", nullptr},
      {"NTLDR is missing", nullptr},
      {"DISK ERROR PRESS ANY KEY", nullptr},
      {"KERNEL  SYS", "KERNEL  SYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u8 sector[512] = {};
    std::memcpy(sector + 100, c.text, std::strlen(c.text));
    EXPECT_TRUE(fat::hasBootCode(sector, fat::bs::kBootCode16));
    u8 name[11];
    const bool found = fat::findLoaderName(sector, fat::bs::kBootCode16, name);
    EXPECT_EQ(found, c.name != nullptr);
    if (found && c.name) {
      EXPECT_EQ(std::string(name, name + 11), c.name);
    }
  }
  u8 empty[512] = {};
  EXPECT_FALSE(fat::hasBootCode(empty, fat::bs::kBootCode16));
}
