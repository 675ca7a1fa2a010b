// ext volumes cloned from end to end through MultiSparsaTask, a drive to a
// drive with new partition sizes: the ext partition grows, or shrinks to
// the smallest size the engine offers, and the partition after it on the
// target keeps its bytes. Judged by e2fsck -fn, dumpe2fs and the checksums
// of every file as debugfs dumps them. Volumes whose features the engine
// does not read are copied whole and keep their size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <memory>

#include "engine/clone/multisparsatask.h"
#include "engine/clone/tests/clonetask_testutil.h"
#include "engine/enginelog.h"
#include "engine/ext/tests/ext_testutil.h"
#include "engine/fs/areainfo.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"

using namespace Orvane14;
using namespace exttest;

namespace {

constexpr u64 kExtStart = 2048;
constexpr u64 kExtSectors = 81920;   // 40 MiB
constexpr u64 kRawStart = kExtStart + kExtSectors;
constexpr u64 kRawSectors = 8192;    // 4 MiB of noise after it

// Only reached when something is broken.
bool runToEnd(const Ref<CopyTask>& task) { return tasktest::runToEnd(task, 120000); }

Ref<Medium> drive(u32 n) {
  std::string name = "W32_PHYS_BD" + std::to_string(n);
  Ref<BlockDev> dev = BlockDev::create(String::create(name));
  EXPECT_TRUE(dev) << name;
  return Medium::create(dev, kAllOnes64, String::create(name));
}

// "start size" of each partition of an image, in table order.
std::vector<std::pair<u64, u64>> partitions(const std::string& image) {
  std::string out;
  run(std::string(kSbin) + "sfdisk -d " + shellQuote(image) + " 2>/dev/null", &out);
  std::vector<std::pair<u64, u64>> parts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("start=");
    if (at == std::string::npos) continue;
    parts.emplace_back(std::stoull(line.substr(at + 6)), std::stoull(line.substr(line.find("size=") + 5)));
  }
  return parts;
}

class ExtClone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(oldDir_, sizeof oldDir_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    ASSERT_TRUE(makeTree(dir_.file("tree")));
  }
  void TearDown() override {
    EngineLog::instance()->setOutput(0, Debug::out());
    env_.reset();
    DeviceRegistry::reload();
    EXPECT_EQ(chdir(oldDir_), 0);
  }
  // A 64 MiB disk: the ext volume in partition 1, noise in partition 2.
  std::string source(const std::string& options) {
    std::string img = dir_.file("src.img");
    std::string script = dir_.file("src.sfdisk");
    testsupport::writeFile(script, "start=2048, size=81920, type=83\nstart=83968, size=8192, type=da\n");
    EXPECT_EQ(run("rm -f " + shellQuote(img) + " && truncate -s 64M " + shellQuote(img) + " && " + kSbin + "sfdisk -q " +
                  shellQuote(img) + " < " + shellQuote(script) + " >/dev/null 2>&1"),
              0);
    EXPECT_TRUE(makeExt(img, kExtStart * 512, kExtSectors * 512, options, dir_.file("tree")));
    EXPECT_EQ(run("head -c " + std::to_string(kRawSectors * 512) + " /dev/urandom | dd of=" + shellQuote(img) +
                  " bs=512 seek=" + std::to_string(kRawStart) + " conv=notrunc status=none"),
              0);
    return img;
  }
  void useDrives(const std::string& a, const std::string& b) {
    env_.reset();
    env_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES", (a + "," + b).c_str());
    DeviceRegistry::reload();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ScopedEnv> env_;

 private:
  char oldDir_[PATH_MAX] = {};
};

}  // namespace

TEST_F(ExtClone, ToLargerAndSmallerPartitions) {
  struct Row {
    const char* what;
    const char* options;
    bool analysed;
  };
  const Row rows[] = {
      {"ext2 1k", "-t ext2 -b 1024", true},
      {"ext3 4k", "-t ext3 -b 4096 -g 2048", true},
      {"ext4 1k gdt csum", "-t ext4 -b 1024 -O ^64bit,^metadata_csum,uninit_bg", true},
      {"ext4 4k metadata csum", "-t ext4 -b 4096 -g 2048 -O ^64bit", true},
      {"ext4 4k 64bit", "-t ext4 -b 4096 -g 2048", true},
      {"ext4 1k 64bit no metadata csum", "-t ext4 -b 1024 -O ^metadata_csum", true},
      {"ext4 Debian defaults", "-t ext4", true},
      {"ext4 meta groups", "-t ext4 -b 1024 -O meta_bg,^resize_inode", true},
      {"ext4 inline data", "-t ext4 -O inline_data", true},
  };
  for (const Row& r : rows) {
    for (int kind : {0, 1, 2}) {
      const bool larger = kind == 0;
      const bool same = kind == 2;
      SCOPED_TRACE(std::string(r.what) + (same ? ", same size" : larger ? ", larger" : ", smaller"));
      const std::string src = source(r.options);
      const std::string sums = fileSums(at(src, kExtStart * 512), dir_.file("src.files"));
      ASSERT_FALSE(sums.empty());
      const std::string dst = dir_.file("dst.img");
      ASSERT_EQ(run("rm -f " + shellQuote(dst) + " && truncate -s 96M " + shellQuote(dst)), 0);
      useDrives(src, dst);

      Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(drive(0));
      ASSERT_TRUE(areas);
      Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
      u64 extSize = 0;
      for (u32 k = 0; k < areas->count(); ++k) {
        AreaInfo a = areas->get(k);
        u64 size = a.currentSize;
        if (a.areaType == kAreaPartition && a.tagId == kExtStart) {
          if (r.analysed) {
            EXPECT_LT(a.minSize, a.currentSize);
          } else {
            EXPECT_EQ(a.minSize, a.currentSize);
          }
          size = same ? a.currentSize : larger ? 120000 : a.minSize;
          extSize = size;
        }
        a.targetSizes.clear();
        a.targetSizes.append(size);
        chosen->append(a);
      }
      ASSERT_NE(extSize, 0u);
      Ref<CopyTask> task = MultiSparsaTask::create(drive(0), [&] {
        Ref<TList<Ref<Medium>>> t = TList<Ref<Medium>>::create();
        t->append(drive(1));
        return t;
      }(), 0x80000, false, true, true, chosen, false, false, 0, 0x100000, false);
      ASSERT_TRUE(task);
      ASSERT_TRUE(runToEnd(task));
      EXPECT_EQ(task->totalWriteErrors(), 0u);
      EXPECT_EQ(task->totalVerifyErrors(), 0u);
      EXPECT_EQ(task->readErrors(), 0u);

      std::vector<std::pair<u64, u64>> parts = partitions(dst);
      ASSERT_EQ(parts.size(), 2u);
      const u64 start = parts[0].first;
      const std::string vol = at(dst, start * 512);
      EXPECT_TRUE(fsckClean(vol));
      EXPECT_EQ(fileSums(vol, dir_.file("dst.files")), sums);
      const u64 bytes = superField(vol, "Block count") * superField(vol, "Block size");
      if (r.analysed) {
        EXPECT_EQ(parts[0].second, extSize);
        // The file system fills its partition, up to a last group too small
        // for the tool to keep.
        EXPECT_LE(bytes, extSize * 512);
        EXPECT_GT(bytes + 8192u * superField(vol, "Block size"), extSize * 512);
      } else {
        EXPECT_GE(parts[0].second, kExtSectors);
        EXPECT_EQ(bytes, kExtSectors * 512);
      }
      // Nothing of the volume reached the partition after it.
      EXPECT_EQ(parts[1].second, kRawSectors);
      EXPECT_EQ(run("cmp -s -n " + std::to_string(kRawSectors * 512) + " -i " + std::to_string(kRawStart * 512) + ":" +
                    std::to_string(parts[1].first * 512) + " " + shellQuote(src) + " " + shellQuote(dst)),
                0);
    }
  }
}

// A resize that cannot go ahead (the check before it finds damage it will
// not repair without questions) is a failure of the target: counted as its
// write error and logged with the check's status; the copy itself stands.
TEST_F(ExtClone, RefusedResizeCountsAsTargetError) {
  const std::string src = source("-t ext4 -b 4096 -g 2048 -O ^64bit");
  ASSERT_TRUE(shareABlock(at(src, kExtStart * 512)));
  const std::string sums = fileSums(at(src, kExtStart * 512), dir_.file("src.files"));
  const std::string dst = dir_.file("dst.img");
  ASSERT_EQ(run("rm -f " + shellQuote(dst) + " && truncate -s 96M " + shellQuote(dst)), 0);
  useDrives(src, dst);
  Ref<testsupport::CaptureStrm> log = testsupport::CaptureStrm::create();
  Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(drive(0));
  ASSERT_TRUE(areas);
  Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
  for (u32 k = 0; k < areas->count(); ++k) {
    AreaInfo a = areas->get(k);
    a.targetSizes.clear();
    a.targetSizes.append(a.tagId == kExtStart ? 120000 : a.currentSize);
    chosen->append(a);
  }
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(drive(1));
  Ref<CopyTask> task =
      MultiSparsaTask::create(drive(0), targets, 0x80000, false, false, true, chosen, true, false, 0, 0x100000, false);
  ASSERT_TRUE(task);
  // The task opens its own log; the engine log follows it from here.
  EngineLog::instance()->setOutput(0, log);
  ASSERT_TRUE(runToEnd(task));
  EXPECT_EQ(task->writeErrors(0), 1u);
  EXPECT_EQ(task->readErrors(), 0u);
  const std::string text = testsupport::readFile(dir_.file("sparsa.log")) + log->text();
  EXPECT_NE(text.find("e2fsck failed with exit status 4"), std::string::npos) << text;
  std::vector<std::pair<u64, u64>> parts = partitions(dst);
  ASSERT_EQ(parts.size(), 2u);
  const std::string vol = at(dst, parts[0].first * 512);
  EXPECT_EQ(superField(vol, "Block count") * 4096, kExtSectors * 512);
  EXPECT_EQ(fileSums(vol, dir_.file("dst.files")), sums);
}

namespace {

// Leaves the volume file `volume` with a committed transaction in its
// journal that is not replayed: the new file /late has its data written in
// place, while its inode, directory entry and bitmap bits exist only in
// the journal.
bool unreplayedTransaction(const std::string& volume, const std::string& scratch) {
  const std::string script = R"SH(set -e; v=$1; t=$2
cp --sparse=always "$v" "$t.after"
head -c 200000 /dev/urandom > "$t.late"
debugfs -w -R "write $t.late /late" "$t.after" >/dev/null 2>&1
data=$(debugfs -R "blocks /late" "$t.after" 2>/dev/null)
[ -n "$data" ]
bs=$(dumpe2fs -h "$v" 2>/dev/null | awk -F: '/^Block size/ {print $2+0}')
python3 - "$v" "$t.after" "$bs" "$t.blocks" "$data" > "$t.list" <<'PY'
import sys
a, b, bs, out = open(sys.argv[1], "rb"), open(sys.argv[2], "rb"), int(sys.argv[3]), open(sys.argv[4], "wb")
data = set(int(x) for x in sys.argv[5].split())
changed = []
n = 0
while True:
    x, y = a.read(bs), b.read(bs)
    if not y:
        break
    if x != y and n not in data and n != 0:
        changed.append(n)
        out.write(y)
    n += 1
print(",".join(map(str, changed)))
PY
for blk in $data; do dd if="$t.after" of="$v" bs=$bs skip=$blk seek=$blk count=1 conv=notrunc status=none; done
printf 'jo\njw -b %s %s\njc\n' "$(cat "$t.list")" "$t.blocks" | debugfs -w -f - "$v" >/dev/null 2>&1
rm -f "$t.after" "$t.late" "$t.blocks" "$t.list"
dumpe2fs -h "$v" 2>/dev/null | grep -q needs_recovery
)SH";
  testsupport::writeFile(scratch + ".sh", script);
  return run(std::string(kSbin) + "bash " + shellQuote(scratch + ".sh") + " " + shellQuote(volume) + " " +
             shellQuote(scratch)) == 0;
}

}  // namespace

// A volume whose journal still has to be replayed holds blocks its bitmaps
// call free: it is copied whole (onto a target full of 0xA5, so that a
// skipped block shows) and offered no other size. After the replay on the
// target every file, the one only the journal knows among them, is right.
TEST_F(ExtClone, JournalToReplayIsCopiedWhole) {
  for (const char* options : {"-t ext4", "-t ext4 -b 4096 -O ^64bit"}) {
    SCOPED_TRACE(options);
    const std::string vol = dir_.file("vol.img");
    ASSERT_EQ(run("rm -f " + shellQuote(vol) + " && truncate -s " + std::to_string(kExtSectors * 512) + " " +
                  shellQuote(vol)),
              0);
    ASSERT_TRUE(makeExt(vol, 0, kExtSectors * 512, options, dir_.file("tree")));
    ASSERT_TRUE(unreplayedTransaction(vol, dir_.file("journal")));
    const std::string src = source("-t ext4");
    ASSERT_EQ(run("dd if=" + shellQuote(vol) + " of=" + shellQuote(src) + " bs=512 seek=" + std::to_string(kExtStart) +
                  " conv=notrunc,sparse status=none"),
              0);
    std::string srcSum;
    run("sha256sum < " + shellQuote(src), &srcSum);
    // What the replay makes of the source, on a copy of it.
    const std::string replayed = dir_.file("replayed.img");
    ASSERT_EQ(run("cp " + shellQuote(vol) + " " + shellQuote(replayed)), 0);
    ASSERT_LE(run(std::string(kSbin) + "e2fsck -fy " + shellQuote(replayed) + " >/dev/null 2>&1"), 1);
    const std::string sums = fileSums(replayed, dir_.file("src.files"));
    ASSERT_NE(sums.find("./late"), std::string::npos) << sums;

    const std::string dst = dir_.file("dst.img");
    ASSERT_EQ(
        run("rm -f " + shellQuote(dst) + " && head -c 96M /dev/zero | tr '\\000' '\\245' > " + shellQuote(dst)), 0);
    useDrives(src, dst);
    Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(drive(0));
    ASSERT_TRUE(areas);
    Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
    bool seen = false;
    for (u32 k = 0; k < areas->count(); ++k) {
      AreaInfo a = areas->get(k);
      if (a.areaType == kAreaPartition && a.tagId == kExtStart) {
        seen = true;
        EXPECT_EQ(a.minSize, a.currentSize);
      }
      a.targetSizes.clear();
      a.targetSizes.append(a.currentSize);
      chosen->append(a);
    }
    ASSERT_TRUE(seen);
    Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
    targets->append(drive(1));
    Ref<CopyTask> task = MultiSparsaTask::create(drive(0), targets, 0x80000, false, true, true, chosen, false, false,
                                                 0, 0x100000, false);
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    EXPECT_EQ(task->readErrors(), 0u);
    std::vector<std::pair<u64, u64>> parts = partitions(dst);
    ASSERT_EQ(parts.size(), 2u);
    // The replay reopens the volume, without the offset option: the target's
    // partition is checked as a file of its own.
    const std::string target = dir_.file("target.vol");
    ASSERT_EQ(run("dd if=" + shellQuote(dst) + " of=" + shellQuote(target) + " bs=512 skip=" +
                  std::to_string(parts[0].first) + " count=" + std::to_string(parts[0].second) + " status=none"),
              0);
    const int fsck = run(std::string(kSbin) + "e2fsck -fy " + shellQuote(target) + " >/dev/null 2>&1");
    EXPECT_LE(fsck, 1);
    EXPECT_TRUE(fsckClean(target));
    EXPECT_EQ(fileSums(target, dir_.file("dst.files")), sums);
    std::string srcAfter;
    run("sha256sum < " + shellQuote(src), &srcAfter);
    EXPECT_EQ(srcAfter, srcSum);
  }
}

// A volume mounted since its last check: the resize tool wants a check
// first, which runs on the target's copy; grown and shrunk, the copy is
// clean and holds every file, and the source is untouched.
TEST_F(ExtClone, MountedSinceItsLastCheckGrowsAndShrinks) {
  for (bool larger : {true, false}) {
    SCOPED_TRACE(larger ? "larger" : "smaller");
    const std::string src = source("-t ext4");
    ASSERT_EQ(run(std::string(kSbin) + "debugfs -w -R 'ssv mtime 2000000000' " + shellQuote(at(src, kExtStart * 512)) +
                  " >/dev/null 2>&1"),
              0);
    ASSERT_GT(superField(at(src, kExtStart * 512), "Block count"), 0u);
    const std::string sums = fileSums(at(src, kExtStart * 512), dir_.file("src.files"));
    ASSERT_FALSE(sums.empty());
    std::string srcSum;
    run("sha256sum < " + shellQuote(src), &srcSum);
    const std::string dst = dir_.file("dst.img");
    ASSERT_EQ(run("rm -f " + shellQuote(dst) + " && truncate -s 96M " + shellQuote(dst)), 0);
    useDrives(src, dst);
    Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(drive(0));
    ASSERT_TRUE(areas);
    Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
    u64 extSize = 0;
    for (u32 k = 0; k < areas->count(); ++k) {
      AreaInfo a = areas->get(k);
      u64 size = a.currentSize;
      if (a.areaType == kAreaPartition && a.tagId == kExtStart) {
        EXPECT_LT(a.minSize, a.currentSize);
        size = extSize = larger ? 120000 : a.minSize;
      }
      a.targetSizes.clear();
      a.targetSizes.append(size);
      chosen->append(a);
    }
    ASSERT_NE(extSize, 0u);
    Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
    targets->append(drive(1));
    Ref<CopyTask> task = MultiSparsaTask::create(drive(0), targets, 0x80000, false, true, true, chosen, false, false,
                                                 0, 0x100000, false);
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    std::vector<std::pair<u64, u64>> parts = partitions(dst);
    ASSERT_EQ(parts.size(), 2u);
    const std::string vol = at(dst, parts[0].first * 512);
    EXPECT_TRUE(fsckClean(vol));
    EXPECT_EQ(fileSums(vol, dir_.file("dst.files")), sums);
    const u64 bytes = superField(vol, "Block count") * superField(vol, "Block size");
    EXPECT_LE(bytes, extSize * 512);
    EXPECT_GT(bytes + 8192u * superField(vol, "Block size"), extSize * 512);
    std::string srcAfter;
    run("sha256sum < " + shellQuote(src), &srcAfter);
    EXPECT_EQ(srcAfter, srcSum);
  }
}
