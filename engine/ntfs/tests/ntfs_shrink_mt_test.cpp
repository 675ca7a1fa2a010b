// What an NTFS volume can be brought to: the smallest size it reports is
// one a shrink reaches, a smaller one gets no provider and the reason, and
// copies onto larger, equal and smaller partitions pass ntfsfix -n,
// ntfsresize -i -f and every listed file's checksum. Two volumes: one whose
// $MFT continues in an extension record (nothing on it may move), and an
// ordinary one, also with a used cluster that no record owns near its end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/clone/multisparsatask.h"
#include "engine/fs/areainfo.h"
#include "engine/ntfs/ntfsdefrag.h"
#include "engine/ntfs/ntfsvolume.h"
#include "engine/ntfs/tests/ntfs_clone_util.h"
#include "engine/ntfs/tests/ntfs_testutil.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;
using namespace ntfstest;

namespace {

class NtfsShrink : public tasktest::InTaskDir {
 protected:
  // The volume with an $ATTRIBUTE_LIST in $MFT's record 0; false (and
  // `skip` set) when this host cannot mount it to build it.
  bool buildListVolume(const std::string& path, bool* skip, std::string* log) {
    const int rc = run("bash " + shellQuote(testsupport::sourceDir() + "/engine/ntfs/tests/mkntfsmftlist.sh") + " " +
                       shellQuote(path) + " 2>&1", log);
    *skip = rc == 2;
    *log = "exit " + std::to_string(rc) + ": " + *log;
    return rc == 0;
  }

  // The first cluster past the last one $Bitmap marks, read with ntfscat.
  static u64 bitmapEnd(const std::string& image, u64 clusters) {
    const std::string bits = testsupport::readFile(image + ".bitmap");
    for (u64 c = clusters; c > 0; --c) {
      if ((c - 1) / 8 < bits.size() && ((static_cast<u8>(bits[(c - 1) / 8]) >> ((c - 1) % 8)) & 1)) return c;
    }
    return 0;
  }

  struct CloneResult {
    u64 writeErrors = ~u64{0};
    std::string why;
    bool clean = false;
    bool files = false;
    u64 volumeSectors = 0;  // total sectors in the copy's boot sector
  };

  // `image` (a bare volume) in a partition of a memory disk, cloned onto a
  // partition of `targetBlocks`; with `chosen` not 0 as the area's chosen
  // size, without an area list otherwise.
  CloneResult cloneVolume(const std::string& image, u32 sectorBytes, u64 targetBlocks, u64 chosen) {
    CloneResult r;
    Ref<MemBlockDev> volume = loadDevice(image, sectorBytes);
    const u64 blocks = volume->blockCount();
    const u64 start = 2048;
    Ref<MemBlockDev> source = diskWithPartition(sectorBytes, start, blocks, 0);
    std::memcpy(source->bytes() + start * sectorBytes, volume->bytes(), volume->byteCount());
    Ref<MemBlockDev> target = diskWithPartition(sectorBytes, start, targetBlocks, 0xA5);
    Ref<Medium> from = Medium::create(source, start, String::create("src"));
    Ref<TList<AreaInfo>> chosenAreas;
    if (chosen != 0) {
      Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(from);
      if (!areas || areas->count() != 1) return r;
      AreaInfo area = areas->get(0);
      area.targetSizes.clear();
      area.targetSizes.append(chosen);
      chosenAreas = TList<AreaInfo>::create();
      chosenAreas->append(area);
    }
    Ref<CopyTask> task = usedAreasClone(from, Medium::create(target, start, String::create("dst")), chosenAreas);
    if (!task || !runToEnd(task)) return r;
    r.writeErrors = task->totalWriteErrors() + task->readErrors() + task->totalVerifyErrors();
    Ref<MemBlockDev> copy = partitionOf(target, start, targetBlocks);
    const std::string out = dir_.file("dst.img");
    if (!saveDevice(copy, copy->blockCount(), out)) return r;
    r.clean = toolsAccept(out, &r.why);
    std::string why;
    r.files = filesMatch(out, image + ".sha256", &why);
    if (!r.files) r.why += why;
    r.volumeSectors = le::get64(copy->bytes() + 40);
    return r;
  }
};

}  // namespace

TEST_F(NtfsShrink, MftWithAnAttributeListShrinksOnlyToItsLastUsedCluster) {
  const std::string image = dir_.file("list.img");
  bool skip = false;
  std::string log;
  const bool built = buildListVolume(image, &skip, &log);
  if (skip) GTEST_SKIP() << "no FUSE mount to build the volume with: " << log;
  ASSERT_TRUE(built) << log;
  ASSERT_TRUE(testsupport::readFile(image + ".sha256").size() > 0);
  ASSERT_EQ(run("ntfscat " + shellQuote(image) + " '$Bitmap' >" + shellQuote(image + ".bitmap") + " 2>/dev/null"), 0);
  Ref<MemBlockDev> dev = loadDevice(image, 512);
  Ref<NtfsVolume> vol = openNtfsVolume(dev);
  ASSERT_TRUE(vol);
  const u32 spc = vol->geometry()->sectorsPerCluster();
  const u64 end = bitmapEnd(image, vol->geometry()->clusterCount());
  ASSERT_GT(end, 0u);
  // The fixture freed its tail: there is something to give up, but only
  // that, since nothing on this volume can move.
  ASSERT_LT(end, vol->geometry()->clusterCount());
  u64 minSize = 0;
  ASSERT_TRUE(vol->getSizes(&minSize, nullptr, nullptr));
  EXPECT_EQ(minSize, end * spc + 1);
  EXPECT_GT(minSize, vol->sizeSectors() - vol->freeSectors() + 1);
  EXPECT_TRUE(vol->shrinkRefusal()->str().empty());

  // Below the last used cluster: no provider, and the reason names the
  // attribute list, the same however often it is asked.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(vol->createOffsetProvider(minSize - spc, minSize - spc));
    EXPECT_NE(vol->shrinkRefusal()->str().find("attribute list"), std::string::npos) << vol->shrinkRefusal()->str();
  }
  EXPECT_FALSE(vol->createOffsetProvider(0, vol->sizeSectors()));
  EXPECT_NE(vol->shrinkRefusal()->str().find("attribute list"), std::string::npos);
  // At the floor: a scheme that moves nothing.
  Ref<OffsetProvider> p = vol->createOffsetProvider(minSize, minSize);
  ASSERT_TRUE(p);
  EXPECT_TRUE(vol->shrinkRefusal()->str().empty());
  Ref<NtfsDefragOffsetProvider> scheme = refCast<NtfsDefragOffsetProvider>(p);
  ASSERT_TRUE(scheme);
  for (const auto& [source, e] : scheme->entries()) EXPECT_EQ(e.delta, OffsetProvider::kNotCopied) << source;
  EXPECT_TRUE(scheme->movedRecords().empty());

  const u64 blocks = dev->blockCount();
  struct Case {
    const char* what;
    u64 targetBlocks;
    u64 chosen;  // 0: no area list
    u64 volumeSectors;  // total sectors the copy's boot sector holds
  } cases[] = {
      {"larger partition, size kept", blocks + 8192, 0, vol->geometry()->totalSectors()},
      {"larger partition, the source's size chosen", blocks + 8192, blocks, (blocks - 1) / spc * spc},
      {"larger partition, grown to it", blocks + 8192, blocks + 8192, (blocks + 8191) / spc * spc},
      {"larger partition, grown part of the way", blocks + 8192, blocks + 4096, (blocks + 4095) / spc * spc},
      {"same size", blocks, blocks, (blocks - 1) / spc * spc},
      {"smaller, down to the last used cluster", minSize, minSize, end * spc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloneResult r = cloneVolume(image, 512, c.targetBlocks, c.chosen);
    EXPECT_EQ(r.writeErrors, 0u);
    EXPECT_TRUE(r.clean) << r.why;
    EXPECT_TRUE(r.files) << r.why;
    EXPECT_EQ(r.volumeSectors, c.volumeSectors);
  }
}

// An ordinary volume: it shrinks below its used end when the used clusters
// can move, and not below a used cluster that no record owns.
TEST_F(NtfsShrink, OrdinaryVolumeShrinksAsFarAsItsClustersMove) {
  const VolumeShape shape{512, 4096, false, 16u << 20, true};
  const std::string image = dir_.file("v.img");
  ASSERT_TRUE(buildVolume(image, shape));
  Ref<MemBlockDev> dev = loadDevice(image, shape.sectorBytes);
  Ref<NtfsVolume> vol = openNtfsVolume(dev);
  ASSERT_TRUE(vol);
  const u32 spc = vol->geometry()->sectorsPerCluster();
  const u64 blocks = dev->blockCount();
  const u64 used = vol->sizeSectors() - vol->freeSectors();
  u64 minSize = 0;
  ASSERT_TRUE(vol->getSizes(&minSize, nullptr, nullptr));
  EXPECT_EQ(minSize, used + 1);

  struct Case {
    const char* what;
    u64 targetBlocks;
    u64 chosen;
    u64 volumeSectors;
  } cases[] = {
      {"larger partition, size kept", blocks + 8192, 0, vol->geometry()->totalSectors()},
      {"same size", blocks, blocks, (blocks - 1) / spc * spc},
      {"smaller, the used clusters moved", minSize + 64 * spc, minSize + 64 * spc, (minSize + 64 * spc - 1) / spc * spc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloneResult r = cloneVolume(image, shape.sectorBytes, c.targetBlocks, c.chosen);
    EXPECT_EQ(r.writeErrors, 0u);
    EXPECT_TRUE(r.clean) << r.why;
    EXPECT_TRUE(r.files) << r.why;
    EXPECT_EQ(r.volumeSectors, c.volumeSectors);
  }

  // A used cluster near the end that no record owns stays where it is: the
  // smallest size holds it, and a smaller one gets no provider.
  const u64 clusters = vol->geometry()->clusterCount();
  const u64 pinned = clusters - 40;
  Ref<NtfsStream> bits = vol->clusterBitmapStream();
  u8 byte = 0;
  bits->seek(pinned / 8);
  ASSERT_EQ(bits->read(&byte, 1), 1u);
  ASSERT_EQ(byte & (1u << (pinned % 8)), 0u);
  byte = static_cast<u8>(byte | (1u << (pinned % 8)));
  bits->seek(pinned / 8);
  ASSERT_EQ(bits->write(&byte, 1), 1u);
  Ref<NtfsVolume> marked = openNtfsVolume(dev);
  ASSERT_TRUE(marked);
  ASSERT_TRUE(marked->getSizes(&minSize, nullptr, nullptr));
  EXPECT_EQ(minSize, (pinned + 1) * spc + 1);
  EXPECT_TRUE(marked->createOffsetProvider(minSize, minSize));
  EXPECT_FALSE(marked->createOffsetProvider(pinned * spc, pinned * spc));
  EXPECT_NE(marked->shrinkRefusal()->str().find("owned by no record"), std::string::npos)
      << marked->shrinkRefusal()->str();
}
