// A used-areas clone of FAT volumes through the clone task: the target is a
// sound volume (fsck.fat -n) with every file's checksum, and the free
// clusters of the source, which still hold a deleted file's data, are not
// copied.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/clone/tests/clonetask_testutil.h"
#include "engine/enginelog.h"
#include "engine/fat/fatvolume.h"
#include "engine/fat/tests/fat_testutil.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"

using namespace Orvane14;
using namespace fattest;
using tasktest::Done;

namespace {

// Sectors of free clusters that hold something other than zeros.
u64 nonZeroFreeSectors(const Ref<BlockDev>& dev) {
  Ref<FATFileSystemBase> v = openFatFileSystem(dev);
  if (!v) return ~u64{0};
  const fat::Geometry& g = v->geometry();
  std::vector<u8> sector(g.bytesPerSector);
  u64 n = 0;
  for (u32 c = 2; c < g.clusterCount + 2; ++c) {
    if (v->readEntry(c) != 0) continue;
    for (u32 s = 0; s < g.sectorsPerCluster; ++s) {
      if (dev->read(g.clusterToSector(c) + s, 1, sector.data()) != 1) return ~u64{0};
      for (u8 b : sector) {
        if (b != 0) {
          ++n;
          break;
        }
      }
    }
  }
  return n;
}

}  // namespace

TEST(FatCloneEndToEnd, UsedAreasCloneSkipsFreeClusters) {
  const VolumeShape shapes[] = {{"fat32", 32, 512, 1, 40}, {"fat16-sector4k", 16, 4096, 1, 40}, {"fat12", 12, 512, 0, 2}};
  char oldDir[PATH_MAX] = {};
  ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
  for (const VolumeShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    testsupport::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // the task writes its log where it runs
    std::string image = dir.file("src.img"), copy = dir.file("dst.img");
    ASSERT_TRUE(makeVolume(image, shape));
    ASSERT_TRUE(fillVolume(image, dir.file("tree"), dir.path()));
    const std::string sums = checksums(dir.file("tree"));
    ASSERT_EQ(run("truncate -s " + std::to_string(shape.mebibytes) + "M " + shellQuote(copy)), 0);
    Ref<BlockDev> source = imageDevice(image, shape.sectorSize);
    Ref<BlockDev> target = imageDevice(copy, shape.sectorSize);
    ASSERT_TRUE(source && target);
    const u64 leftovers = nonZeroFreeSectors(source);
    ASSERT_GT(leftovers * shape.sectorSize, 100000u);
    u64 used = 0;
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(source);
      ASSERT_TRUE(v);
      used = v->sizeSectors() - v->freeSectors();
    }

    Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
    targets->append(Medium::create(target, kAllOnes64, String::create("dst")));
    Ref<CopyTask> task = MultiSparsaTask::create(Medium::create(source, kAllOnes64, String::create("src")), targets,
                                                 0x80000, false, true, true, nullptr, false, true, 0, 0, false);
    ASSERT_TRUE(task);
    Ref<Done> done = Done::create();
    refCast<MultiSparsaTaskImpl>(task)->setCompletionListener(done);
    task->start();
    ASSERT_TRUE(done->sem->wait(120000));
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(task->readErrors(), 0u);
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    EXPECT_EQ(task->totalVerifyErrors(), 0u);
    // The used sectors and the small gaps bridged between them, not the
    // volume.
    EXPECT_LT(task->sectorsWritten(0), used + used / 2 + 64);
    EXPECT_LT(task->sectorsWritten(0), source->blockCount() / 2);
    task = nullptr;
    EngineLog::instance()->setOutput(0, Debug::out());
    source = target = nullptr;

    EXPECT_TRUE(fsckClean(copy));
    EXPECT_EQ(volumeChecksums(copy, dir.file("out")), sums);
    EXPECT_LT(nonZeroFreeSectors(imageDevice(copy, shape.sectorSize)), leftovers / 4);
    ASSERT_EQ(chdir(oldDir), 0);
  }
}
