// FAT volumes cloned through the clone task to larger and smaller
// partitions: the target volume passes fsck.fat -n, has its new size, holds
// every file with its checksum, and every file lies in one run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/clone/multisparsatask.h"
#include "engine/clone/tests/clonetask_testutil.h"
#include "engine/enginelog.h"
#include "engine/fat/fatvolume.h"
#include "engine/fat/tests/fat_testutil.h"
#include "engine/fs/areainfo.h"
#include "engine/partition/parttypes.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"

using namespace Orvane14;
using namespace fattest;
using tasktest::Done;

namespace {

struct ResizeCase {
  const char* name;
  const char* mkfs;   // mkfs.fat options
  u32 mebibytes;      // source volume
  u8 partitionType;
  u64 targetSectors;  // the partition size chosen for the target; 0: the smallest offered
  u64 volumeSectors;  // the size partition and volume have afterwards; 0: the smallest offered
  bool defragment;    // the task's defragmenting mode; every file ends in one run
  FileSystemType fileSystemType;  // of the target volume afterwards
};

// Files of the volume that lie in more than one run, from mshowfat.
std::string fragmentedFiles(const std::string& image, const std::string& tree) {
  std::string list, bad;
  run("cd " + shellQuote(tree) + " && find . -type f -size +0 -printf '%P\\n' | LC_ALL=C sort", &list);
  std::istringstream in(list);
  std::string f, out;
  while (std::getline(in, f)) {
    out.clear();
    mt("showfat", image, shellQuote("::/" + f), &out);
    size_t runs = 0;
    for (char c : out) runs += c == '<';
    if (runs != 1) bad += f + ": " + out;
  }
  return bad;
}

}  // namespace

TEST(FatResizeEndToEnd, ClonedToLargerAndSmallerPartitions) {
  const u64 kLead = 2048;
  const ResizeCase cases[] = {
      // FAT12 is never resized: its area offers only its own size.
      {"fat12 keeps its size", "-F 12", 2, 0x01, 8192, 4096, false, kFsFat12},
      {"fat16 grown", "-F 16 -s 4", 16, 0x06, 81920, 81920, false, kFsFat16},
      {"fat16 grown and defragmented", "-F 16 -s 4", 16, 0x06, 81920, 81920, true, kFsFat16},
      {"fat16 shrunk", "-F 16 -s 4", 16, 0x06, 20480, 20480, false, kFsFat16},
      // Past its cluster size's limit, but too small for any FAT32.
      {"fat16 grown past its limit stays fat16", "-F 16 -s 2", 12, 0x06, 49152, 49152, true, kFsFat16},
      // FAT32 with clusters of half the size: 2 sectors would give too few.
      {"fat16 grown past its limit becomes fat32", "-F 16 -s 2", 12, 0x06, 102400, 102400, false, kFsFat32},
      {"fat16 becomes fat32 defragmented", "-F 16 -s 2", 12, 0x06, 102400, 102400, true, kFsFat32},
      {"fat16 becomes fat32 of its largest size", "-F 16 -s 2", 12, 0x06, 196608, 131048, false, kFsFat32},
      {"fat32 with 8 reserved sectors grown", "-F 32 -s 1 -R 8", 40, 0x0C, 131072, 131072, false, kFsFat32},
      {"fat32 with 8 reserved sectors grown and defragmented", "-F 32 -s 1 -R 8", 40, 0x0C, 131072, 131072, true,
       kFsFat32},
      {"fat32 with 8 reserved sectors shrunk", "-F 32 -s 1 -R 8", 40, 0x0C, 73728, 73728, true, kFsFat32},
      {"fat16 shrunk to its smallest size", "-F 16 -s 4", 16, 0x06, 0, 0, false, kFsFat16},
      {"fat32 shrunk to its smallest size", "-F 32 -s 1", 40, 0x0C, 0, 0, false, kFsFat32},
  };
  char oldDir[PATH_MAX] = {};
  ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // the task writes its log where it runs
    const std::string vol = dir.file("vol.img"), src = dir.file("src.img"), dst = dir.file("dst.img");
    const u64 volSectors = u64{c.mebibytes} * 2048;
    ASSERT_EQ(run("truncate -s " + std::to_string(c.mebibytes) + "M " + shellQuote(vol) +
                  " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat " + c.mkfs + " -n VTYRESIZE " + shellQuote(vol) +
                  " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(fillVolume(vol, dir.file("tree"), dir.path()));
    const std::string sums = checksums(dir.file("tree"));
    char type[8];
    std::snprintf(type, sizeof type, "%x", c.partitionType);
    auto makeDisk = [&](const std::string& path, u64 sectors, u64 partSectors) {
      return run("truncate -s " + std::to_string(sectors * 512) + " " + shellQuote(path) + " && printf 'label: dos\\n" +
                 std::to_string(kLead) + "," + std::to_string(partSectors) + "," + type + "\\n' | sfdisk -q " +
                 shellQuote(path) + " >/dev/null 2>&1") == 0;
    };
    ASSERT_TRUE(makeDisk(src, kLead + volSectors, volSectors));
    ASSERT_EQ(run("dd if=" + shellQuote(vol) + " of=" + shellQuote(src) + " bs=512 seek=" + std::to_string(kLead) +
                  " conv=notrunc status=none"),
              0);

    ASSERT_EQ(run("truncate -s " + std::to_string((kLead + std::max(c.targetSectors, volSectors) + 2048) * 512) + " " +
                  shellQuote(dst)),
              0);
    testsupport::ScopedEnv drives("VORTALY_DRIVES", (src + "," + dst).c_str());
    testsupport::ScopedEnv volumes("VORTALY_VOLUMES", nullptr);
    testsupport::ScopedEnv host("VORTALY_HOST", nullptr);
    DeviceRegistry::reload();
    Ref<Medium> from = Medium::create(BlockDev::create(String::create("W32_PHYS_BD0")), kAllOnes64, String::create("s"));
    Ref<Medium> to = Medium::create(BlockDev::create(String::create("W32_PHYS_BD1")), kAllOnes64, String::create("t"));
    ASSERT_TRUE(from->device() && to->device());
    Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(from);
    ASSERT_TRUE(areas);
    Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
    u64 targetSectors = c.targetSectors, volumeSectors = c.volumeSectors;
    for (u32 k = 0; k < areas->count(); ++k) {
      AreaInfo a = areas->get(k);
      if (a.areaType == kAreaPartition && targetSectors == 0) targetSectors = volumeSectors = a.minSize;
      a.targetSizes.clear();
      a.targetSizes.append(a.areaType == kAreaPartition ? targetSectors : a.currentSize);
      chosen->append(a);
    }
    Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
    targets->append(to);
    Ref<CopyTask> task = MultiSparsaTask::create(from, targets, 0x80000, false, true, true, chosen, true, false, 0, 0, c.defragment);
    ASSERT_TRUE(task);
    Ref<Done> done = Done::create();
    refCast<MultiSparsaTaskImpl>(task)->setCompletionListener(done);
    task->start();
    ASSERT_TRUE(done->sem->wait(120000));
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(task->readErrors(), 0u);
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    EXPECT_EQ(task->totalVerifyErrors(), 0u);
    task = nullptr;
    from = to = nullptr;
    EngineLog::instance()->setOutput(0, Debug::out());
    DeviceRegistry::reload();

    std::string table;
    run("sfdisk -d " + shellQuote(dst) + " 2>/dev/null", &table);
    const std::string startText = "start=", sizeText = "size=";
    size_t at = table.find(startText);
    ASSERT_NE(at, std::string::npos) << table;
    const u64 start = std::stoull(table.substr(table.find_first_not_of(' ', at + startText.size())));
    const u64 size = std::stoull(table.substr(table.find_first_not_of(' ', table.find(sizeText, at) + sizeText.size())));
    EXPECT_EQ(size, volumeSectors);
    // A FAT16 made FAT32 gets the FAT32 type of its reach (it ends within
    // the CHS range here); every other volume keeps the source's type.
    const bool madeFat32 = c.fileSystemType == kFsFat32 && std::string(c.mkfs).rfind("-F 16", 0) == 0;
    const size_t typeAt = table.find("type=", at);
    ASSERT_NE(typeAt, std::string::npos) << table;
    EXPECT_EQ(std::stoul(table.substr(typeAt + 5), nullptr, 16), madeFat32 ? 0x0Bu : u32{c.partitionType}) << table;
    const std::string part = dir.file("part.img");
    ASSERT_EQ(run("dd if=" + shellQuote(dst) + " of=" + shellQuote(part) + " bs=512 skip=" + std::to_string(start) +
                  " count=" + std::to_string(size) + " status=none"),
              0);
    EXPECT_TRUE(fsckClean(part));
    {
      Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(part, 512));
      ASSERT_TRUE(v);
      EXPECT_EQ(v->fileSystemType(), c.fileSystemType);
    }
    if (c.targetSectors != 0) {
      const std::string big = minfoValue(part, "big size"), small = minfoValue(part, "small size");
      const std::string shown = big.empty() || big.rfind("0 ", 0) == 0 ? small : big;
      EXPECT_EQ(shown, std::to_string(volumeSectors) + " sectors") << "big " << big << ", small " << small;
    } else {
      // minfo stops on a volume whose FAT size its own formula would not
      // pick; the boot sector read by the driver tells the size instead.
      Ref<FATFileSystemBase> v = openFatFileSystem(imageDevice(part, 512));
      ASSERT_TRUE(v);
      EXPECT_EQ(v->sizeSectors(), volumeSectors);
    }
    EXPECT_EQ(volumeChecksums(part, dir.file("out")), sums);
    // A shrink always compacts, and so defragments, and so does a
    // conversion.
    if (c.defragment || targetSectors < volSectors || madeFat32) {
      EXPECT_EQ(fragmentedFiles(part, dir.file("tree")), "");
    }
    ASSERT_EQ(chdir(oldDir), 0);
  }
}
