// The fit strategy from end to end, as the window calls it: the areas of a
// drive whose FAT32, NTFS, ext4 and FAT16 volumes hold files are fitted to
// a drive a third of its size and cloned there. Every volume ends clean
// with every file, every table entry inside the disk.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/clone/tests/clonetask_testutil.h"
#include "engine/fs/areainfo.h"
#include "engine/fs/arealist.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

// One entry of a partition table, with start and size in sectors as sfdisk dumps them.
struct Part {
  int n = 0;
  unsigned long start = 0, size = 0;
  std::string fs;
};

// Reads the table through sfdisk's dump, so the test does not rely on the engine's own parser. A
// failed run gives an empty list, and header lines drop out because they lack one of the four
// markers.
std::vector<Part> dataPartitions(const std::string& image) {
  std::vector<Part> parts;
  std::string out;
  if (run("sfdisk -d " + shellQuote(image) + " 2>/dev/null", &out) != 0) return parts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find("start="), b = line.find("size="), t = line.find("type="), colon = line.find(" :");
    if (a == std::string::npos || b == std::string::npos || t == std::string::npos || colon == std::string::npos)
      continue;
    // "IMAGEn : start=...": n is the partition's number.
    size_t digits = colon;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
    // The digits are walked back from " :", so "src.img5 : start=..." gives 5; the walk stops at
    // the "g".
    const int n = std::stoi(line.substr(digits, colon - digits));
    std::string type = line.substr(t + 5, 2);
    // Extended partitions (5 and f) only contain the logical ones and hold no files. Two
    // characters are taken, so a one-digit type brings its comma along unless it ends the line.
    if (type == "5," || type == "5" || type == "f," || type == "f") continue;
    // stoul skips the blanks that pad the numbers and stops at the comma.
    parts.push_back({n, std::stoul(line.substr(a + 6)), std::stoul(line.substr(b + 5)), ""});
  }
  return parts;
}

class CloneFit : public tasktest::InTaskDir {};

}  // namespace

TEST_F(CloneFit, ADriveOntoOneAThirdItsSizeWhoseDataFits) {
  const std::string root = testsupport::sourceDir();
  const std::string tree = dir_.file("tree");
  // 1200 small files in one folder and a few of several MiB in each volume.
  ASSERT_EQ(run("python3 - " + shellQuote(tree) + R"( <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
os.makedirs(os.path.join(root, 'many'))
for i in range(1200):
    with open(os.path.join(root, 'many', 'f%04d.dat' % i), 'wb') as f:
        f.write(rnd.randbytes(rnd.choice([100, 700, 3000, 9000])))
for i in range(2):
    with open(os.path.join(root, 'big%d.bin' % i), 'wb') as f:
        f.write(rnd.randbytes(3 * 1024 * 1024 + 4096 * i + 17))
PY)"),
            0);
  const std::string src = dir_.file("src.img"), dst = dir_.file("dst.img");
  ASSERT_EQ(run("bash " + shellQuote(root + "/tests/fixtures/mkdisk.sh") + " -o " + shellQuote(src) +
                " -s 480M -p fat32:120M -p ntfs:120M -l ext4:120M -l fat16:100M --add 1:" + tree + " --add 2:" +
                tree + " --add 5:" + tree + " --add 6:" + tree + " >/dev/null 2>&1"),
            0);
  // Indexed by partition number. Logical partitions count from 5 in an MBR table, so two primaries
  // and two logicals are 1, 2, 5 and 6, and the other slots stay empty.
  std::vector<std::string> fsOf{"", "fat32", "ntfs", "", "", "ext4", "fat16"};
  ASSERT_EQ(run("truncate -s 160M " + shellQuote(dst)), 0);
  // The variable has to be set before the reload, and its order matters: the source is opened as
  // drive 0, the target as drive 1.
  testsupport::ScopedEnv drives("VORTALY_DRIVES", (src + "," + dst).c_str());
  DeviceRegistry::reload();
  // Named as the program names them: the ext resize runs the tool over the
  // target by its name.
  Ref<Medium> source = Medium::create(BlockDev::create(String::create("W32_PHYS_BD0")), kAllOnes64,
                                      String::create("W32_PHYS_BD0"));
  // All ones as the offset means the whole drive, not a volume that starts at some block.
  Ref<Medium> target = Medium::create(BlockDev::create(String::create("W32_PHYS_BD1")), kAllOnes64,
                                      String::create("W32_PHYS_BD1"));
  ASSERT_TRUE(source && source->device() && target && target->device());

  Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(source);
  ASSERT_TRUE(areas);
  // Collected only to explain a failed fit: each area's minimum beside its current size.
  std::string sizes;
  for (u32 i = 0; i < areas->count(); ++i) {
    const AreaInfo a = areas->get(i);
    sizes += std::to_string(a.tagId) + ": " + std::to_string(a.minSize) + " of " + std::to_string(a.currentSize) + "\n";
  }
  // The list takes one size per target. The same list goes to the task below, so the fit must come
  // first.
  ASSERT_TRUE(AreaInfoList::fitToTargets(areas, {target->device()->blockCount()}, 2048)) << sizes;
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(target);
  Ref<CopyTask> task = MultiSparsaTask::create(source, targets, 0x80000, false, true, true, areas, false, false, 0,
                                               0x100000, false);
  ASSERT_TRUE(task);
  // A refused plan shows as a negative error code before anything runs; the reason may be null.
  Ref<String> refusal = refCast<MultiSparsaTaskImpl>(task)->refusalReason();
  ASSERT_GE(task->errorCode(), 0) << "refused: " << (refusal ? refusal->str() : std::string());
  ASSERT_TRUE(tasktest::runToEnd(task, 300000));
  EXPECT_EQ(task->errorCode(), 0);
  std::string errors;
  // The exit status is ignored, since the lines only explain a failure.
  run("grep -E 'ERROR|FATAL|WARNING' sparsa.log | tail -40", &errors);
  EXPECT_EQ(task->totalWriteErrors(), 0u) << errors;
  EXPECT_EQ(task->totalVerifyErrors(), 0u);
  // The test lets go of the task before outside programs examine the image.
  task = nullptr;

  std::string verify;
  EXPECT_EQ(run("sfdisk --verify " + shellQuote(dst) + " 2>&1", &verify), 0);
  EXPECT_NE(verify.find("No errors detected"), std::string::npos) << verify;
  const std::vector<Part> before = dataPartitions(src), after = dataPartitions(dst);
  ASSERT_EQ(after.size(), before.size());
  for (const Part& p : after) {
    SCOPED_TRACE("partition " + std::to_string(p.n));
    // A MiB is 2048 sectors of 512 bytes, so the disk ends at 327680. The sum is the first sector
    // after the partition and may equal that.
    EXPECT_LE(p.start + p.size, 160ul * 2048) << "an entry runs past the disk";
    // Checksums are looked up by the source's name and the partition number, as in
    // "src.img.p5.sha256", so a volume must keep its number through the clone.
    const std::string sums = src + ".p" + std::to_string(p.n) + ".sha256";
    EXPECT_EQ(run("bash " + shellQuote(root + "/app/tests/judge_volume.sh") + " " + shellQuote(dst) + " " +
                  std::to_string(p.start) + " " + std::to_string(p.size) + " " + fsOf[p.n] + " " + shellQuote(sums)),
              0);
  }
}
