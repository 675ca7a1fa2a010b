// NTFS volumes through the clone task, from end to end: a used-areas copy
// skips the free clusters and the copy passes ntfsfix -n, ntfsresize -i -f
// and every file's checksum; a volume cloned onto a larger volume, and a
// drive whose NTFS partition is given a larger size, are grown in place by
// post-processing and judged the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "engine/clone/multisparsatask.h"
#include "platform/core/le.h"
#include "engine/enginelog.h"
#include "engine/fs/areainfo.h"
#include "engine/ntfs/ntfsvolume.h"
#include "engine/ntfs/tests/ntfs_clone_util.h"
#include "engine/ntfs/tests/ntfs_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;
using namespace ntfstest;

namespace {

class NtfsClone : public tasktest::InTaskDir {};

}  // namespace

// Volumes in partitions of memory disks: the same size and a larger
// target, plain and compressed, 512- and 4096-byte sectors.
TEST_F(NtfsClone, UsedAreasOfAVolumeToTheSameAndALargerVolume) {
  const VolumeShape shapes[] = {{512, 4096, false, 16u << 20, true}, {4096, 4096, true, 16u << 20, true},
                              {512, 1024, true, 16u << 20, false}};
  for (const VolumeShape& shape : shapes) {
    // The target is the partition's size, larger, or the file system's own
    // size, which ends at its last whole cluster and so leaves out the
    // backup boot sector in the partition's last sector.
    for (const char* kind : {"same size", "larger target", "the volume's own size"}) {
      SCOPED_TRACE(describe(shape) + ", " + kind);
      std::string image = dir_.file("src.img");
      ASSERT_TRUE(buildVolume(image, shape));
      Ref<MemBlockDev> volume = loadDevice(image, shape.sectorBytes);
      const u64 blocks = volume->blockCount();
      const u64 start = 2048;
      Ref<NtfsVolume> before = openNtfsVolume(volume);
      ASSERT_TRUE(before);
      const std::string how = kind;
      const u64 targetBlocks = how == "larger target"         ? blocks + (8u << 20) / shape.sectorBytes
                               : how == "the volume's own size" ? before->sizeSectors()
                                                                : blocks;
      Ref<MemBlockDev> source = diskWithPartition(shape.sectorBytes, start, blocks, 0);
      ASSERT_TRUE(source);
      std::memcpy(source->bytes() + start * shape.sectorBytes, volume->bytes(), volume->byteCount());
      // A pattern that the copy must leave where the source is free.
      Ref<MemBlockDev> target = diskWithPartition(shape.sectorBytes, start, targetBlocks, 0xA5);
      ASSERT_TRUE(target);
      const u64 used = before->sizeSectors() - before->freeSectors();

      // The volume's one area with the target's size chosen: post-processing
      // resizes only what areas were chosen for.
      Ref<Medium> from = Medium::create(source, start, String::create("src"));
      Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(from);
      ASSERT_TRUE(areas);
      ASSERT_EQ(areas->count(), 1u);
      AreaInfo area = areas->get(0);
      EXPECT_EQ(area.currentSize, before->sizeSectors());
      // The used sectors and the backup boot sector's.
      EXPECT_EQ(area.minSize, used + 1);
      area.targetSizes.clear();
      area.targetSizes.append(targetBlocks);
      Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
      chosen->append(area);
      Ref<CopyTask> task = usedAreasClone(from, Medium::create(target, start, String::create("dst")), chosen);
      ASSERT_TRUE(task);
      ASSERT_TRUE(runToEnd(task));
      EXPECT_EQ(task->readErrors(), 0u);
      EXPECT_EQ(task->totalWriteErrors(), 0u);
      EXPECT_EQ(task->totalVerifyErrors(), 0u);
      Ref<MemBlockDev> copy = partitionOf(target, start, targetBlocks);
      ASSERT_TRUE(copy);
      // Free clusters are skipped: what was written is the used clusters,
      // the gaps bridged between them and the backup boot sector.
      EXPECT_GE(task->sectorsWritten(0), used);
      if (shape.noPad) {
        EXPECT_LT(task->sectorsWritten(0), blocks / 2);
        // Past the last used range the pattern is untouched (the old
        // backup boot sector's sector aside).
        const u64 probe = blocks * 3 / 4;
        const u8* p = copy->bytes() + probe * shape.sectorBytes;
        EXPECT_EQ(p[0], 0xA5);
        EXPECT_EQ(p[shape.sectorBytes - 1], 0xA5);
      }

      std::string out = dir_.file("dst.img"), why;
      ASSERT_TRUE(saveDevice(copy, copy->blockCount(), out));
      EXPECT_TRUE(toolsAccept(out, &why)) << why;
      EXPECT_TRUE(filesMatch(out, image + ".sha256", &why)) << why;
      Ref<NtfsVolume> after = openNtfsVolume(copy);
      ASSERT_TRUE(after);
      const u32 spc = shape.clusterBytes / shape.sectorBytes;
      EXPECT_EQ(after->sizeSectors(), (copy->blockCount() - 1) / spc * spc + 1);
      EXPECT_EQ(after->label()->str(), "VTY_NTFS");
    }
  }
}

// A drive whose NTFS partition is given a larger size on a larger drive:
// the partition grows, and the file system with it.
TEST_F(NtfsClone, DriveWithAGrownNtfsPartition) {
  std::string source = dir_.file("src.img");
  std::string target = dir_.file("dst.img");
  std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                    shellQuote(source) + " -s 40M -p ntfs:24M >/dev/null 2>&1";
  ASSERT_EQ(run(cmd), 0);
  ASSERT_EQ(run("truncate -s 72M " + shellQuote(target)), 0);
  testsupport::ScopedEnv drives("VORTALY_DRIVES", (source + "," + target).c_str());
  testsupport::ScopedEnv volumes("VORTALY_VOLUMES", nullptr);
  testsupport::ScopedEnv host("VORTALY_HOST", nullptr);
  DeviceRegistry::reload();
  Ref<Medium> src = Medium::create(BlockDev::create(String::create("W32_PHYS_BD0")), kAllOnes64, String::create("0"));
  Ref<Medium> dst = Medium::create(BlockDev::create(String::create("W32_PHYS_BD1")), kAllOnes64, String::create("1"));
  ASSERT_TRUE(src->device() && dst->device());

  Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(src);
  ASSERT_TRUE(areas);
  Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
  u64 grownTo = 0;
  for (u32 k = 0; k < areas->count(); ++k) {
    AreaInfo a = areas->get(k);
    a.targetSizes.clear();
    if (a.areaType == kAreaPartition) {
      EXPECT_TRUE(a.fileSystemName && !a.fileSystemName->isEmpty());
      EXPECT_LT(a.minSize, a.currentSize);
      grownTo = a.currentSize + 40960;  // 20 MiB more
      a.targetSizes.append(grownTo);
    } else {
      a.targetSizes.append(a.currentSize);
    }
    chosen->append(a);
  }
  ASSERT_NE(grownTo, 0u);
  Ref<CopyTask> task = usedAreasClone(src, dst, chosen);
  ASSERT_TRUE(task);
  ASSERT_TRUE(runToEnd(task));
  EXPECT_EQ(task->totalWriteErrors(), 0u);
  EXPECT_EQ(task->totalVerifyErrors(), 0u);

  std::string table;
  ASSERT_EQ(run("sfdisk -d " + shellQuote(target) + " 2>/dev/null", &table), 0);
  const u64 start = numberAfter(table, "start=");
  const u64 size = numberAfter(table, "size=");
  EXPECT_GE(size, grownTo - 2048);
  std::string part = dir_.file("part.img"), why;
  ASSERT_EQ(run("dd if=" + shellQuote(target) + " of=" + shellQuote(part) + " bs=512 skip=" + std::to_string(start) +
                " count=" + std::to_string(size) + " status=none"),
            0);
  EXPECT_TRUE(toolsAccept(part, &why)) << why;
  EXPECT_TRUE(filesMatch(part, source + ".p1.sha256", &why)) << why;
  std::string info;
  ASSERT_EQ(run("ntfsinfo -m " + shellQuote(part) + " 2>/dev/null", &info), 0);
  EXPECT_EQ(numberAfter(info, "Volume Size in Clusters:"), (size - 1) / 8);
}
