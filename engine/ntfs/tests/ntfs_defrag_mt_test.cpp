// NTFS volumes cloned through the clone task with their clusters moved:
// to a smaller partition (what lies past its end moves inside) and, with
// every file defragmented, to a smaller and a larger one. The copies must
// pass ntfsfix -n and ntfsresize -i -f, and every file must read back with
// its checksum.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "engine/clone/multisparsatask.h"
#include "engine/enginelog.h"
#include "engine/fs/areainfo.h"
#include "platform/core/le.h"
#include "engine/ntfs/ntfsdefrag.h"
#include "engine/ntfs/ntfsvolume.h"
#include "engine/ntfs/tests/ntfs_clone_util.h"
#include "engine/ntfs/tests/ntfs_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;
using namespace ntfstest;

namespace {

class NtfsDefragClone : public tasktest::InTaskDir {};

}  // namespace

struct DefragCase {
  VolumeShape shape;
  bool defrag;
  // Target size: the used sectors plus this share of the free ones, in
  // percent (above 100: a larger target).
  u32 freeShare;
};

TEST_F(NtfsDefragClone, FragmentedAndCompressedVolumesToSmallerAndLargerPartitions) {
  const DefragCase cases[] = {
      {{512, 4096, false, 16u << 20, false}, false, 60},   // fragmented, the end moves inside
      {{512, 1024, true, 16u << 20, true}, false, 20},     // compressed, much smaller
      {{512, 1024, true, 16u << 20, false}, true, 50},     // every file laid out anew, smaller
      {{4096, 4096, true, 16u << 20, true}, true, 30},
      {{512, 4096, false, 16u << 20, false}, true, 150},   // and larger
  };
  for (const DefragCase& c : cases) {
    SCOPED_TRACE(describe(c.shape) + (c.defrag ? ", defragmented" : ", moved") + ", free share " +
                 std::to_string(c.freeShare));
    std::string image = dir_.file("src.img");
    ASSERT_TRUE(buildVolume(image, c.shape));
    Ref<MemBlockDev> volume = loadDevice(image, c.shape.sectorBytes);
    const u64 blocks = volume->blockCount();
    const u64 start = 2048;
    Ref<NtfsVolume> before = openNtfsVolume(volume);
    ASSERT_TRUE(before);
    const u64 used = before->sizeSectors() - before->freeSectors();
    const u64 targetBlocks = used + (blocks - used) * c.freeShare / 100;
    Ref<MemBlockDev> source = diskWithPartition(c.shape.sectorBytes, start, blocks, 0);
    ASSERT_TRUE(source);
    std::memcpy(source->bytes() + start * c.shape.sectorBytes, volume->bytes(), volume->byteCount());
    Ref<MemBlockDev> target = diskWithPartition(c.shape.sectorBytes, start, targetBlocks, 0xA5);
    ASSERT_TRUE(target);
    // A guard past the target partition's end that must stay untouched.
    Ref<MemBlockDev> guarded = MemBlockDev::create(c.shape.sectorBytes, start + targetBlocks + 64);
    ASSERT_TRUE(guarded);
    std::memset(guarded->bytes(), 0x5A, guarded->byteCount());
    std::memcpy(guarded->bytes(), target->bytes(), target->byteCount());

    Ref<Medium> from = Medium::create(source, start, String::create("src"));
    Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(from);
    ASSERT_TRUE(areas);
    ASSERT_EQ(areas->count(), 1u);
    AreaInfo area = areas->get(0);
    area.targetSizes.clear();
    area.targetSizes.append(targetBlocks);
    Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
    chosen->append(area);
    Ref<CopyTask> task = usedAreasClone(from, Medium::create(guarded, start, String::create("dst")), chosen, c.defrag);
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    if (getenv("NTFSDEFRAG_LOG")) run("cat sparsa.log >&2");
    EXPECT_EQ(task->readErrors(), 0u);
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    EXPECT_EQ(task->totalVerifyErrors(), 0u);
    for (u64 b = (start + targetBlocks) * c.shape.sectorBytes; b < guarded->byteCount(); ++b) {
      ASSERT_EQ(guarded->bytes()[b], 0x5A) << "written past the target partition at byte " << b;
    }

    Ref<MemBlockDev> copy = partitionOf(guarded, start, targetBlocks);
    ASSERT_TRUE(copy);
    std::string out = dir_.file("dst.img"), why;
    ASSERT_TRUE(saveDevice(copy, copy->blockCount(), out));
    EXPECT_TRUE(toolsAccept(out, &why)) << why;
    EXPECT_TRUE(filesMatch(out, image + ".sha256", &why)) << why;
    Ref<NtfsVolume> after = openNtfsVolume(copy);
    ASSERT_TRUE(after);
    const u32 spc = c.shape.clusterBytes / c.shape.sectorBytes;
    EXPECT_EQ(after->sizeSectors(), (targetBlocks - 1) / spc * spc + 1);
  }
}
