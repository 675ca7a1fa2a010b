// Clones from end to end, through MultiSparsaTask::create and the task's
// worker, onto disk image files of the fixture script named in
// VORTALY_DRIVES: whole drives to one and three targets, to a larger target
// with new partition sizes and alignment, a volume to a volume, bad source
// ranges with and without rescue, a target that fails, and pause, resume
// and abort in the middle of a copy. The copies are judged by cmp, sfdisk
// and the fixture's checksums. Faulty devices in memory show the exact
// counts of one bad block in a large chunk, passes that cannot run, the
// flushes before Done, and passes that cannot run.
#include <cstdio>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/areainfo.h"
#include "engine/enginelog.h"
#include "platform/core/le.h"
#include "engine/clone/multisparsatask.h"
#include "engine/clone/planning_errors.h"
#include "engine/clone/tests/clonetask_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/host_blockdev.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

constexpr u32 kBs = 512;
constexpr u32 kLongWaitMs = 60000;  // only reached when something is broken

// One partition of a fixture's .layout file.
struct LayoutLine {
  u32 number = 0;
  u64 start = 0;
  u64 size = 0;
  std::string type, fs;
};

std::vector<LayoutLine> readLayout(const std::string& path) {
  std::vector<LayoutLine> out;
  std::istringstream in(testsupport::readFile(path));
  LayoutLine l;
  while (in >> l.number >> l.start >> l.size >> l.type >> l.fs) out.push_back(l);
  return out;
}

// The partitions of an image as sfdisk reads them: "start size type" per
// partition, in table order.
std::vector<LayoutLine> sfdiskLayout(const std::string& image) {
  std::string out;
  std::vector<LayoutLine> parts;
  if (run("sfdisk -d " + shellQuote(image) + " 2>/dev/null", &out) != 0) return parts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("start=");
    if (at == std::string::npos) continue;
    LayoutLine l;
    l.start = std::stoull(line.substr(at + 6));
    l.size = std::stoull(line.substr(line.find("size=") + 5));
    l.type = line.substr(line.find("type=") + 5);
    parts.push_back(l);
  }
  return parts;
}

// `sectors` sectors of two files, each from its own start sector, are equal.
bool sameSectors(const std::string& a, u64 startA, const std::string& b, u64 startB, u64 sectors) {
  return run("cmp -s -n " + std::to_string(sectors * kBs) + " -i " + std::to_string(startA * kBs) + ":" +
             std::to_string(startB * kBs) + " " + shellQuote(a) + " " + shellQuote(b)) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
  return run("cmp -s " + shellQuote(a) + " " + shellQuote(b)) == 0;
}

using tasktest::Done;

bool runToEnd(const Ref<CopyTask>& task) { return tasktest::runToEnd(task, kLongWaitMs); }

Ref<TList<Ref<Medium>>> mediaOf(const std::vector<Ref<Medium>>& media) {
  Ref<TList<Ref<Medium>>> list = TList<Ref<Medium>>::create();
  for (const Ref<Medium>& m : media) list->append(m);
  return list;
}

struct Options {
  bool rescue = false;
  bool verify = false;
  u32 threshold = 0;
  u32 alignment = 0;
  Ref<TList<AreaInfo>> areas = nullptr;
};

// Every sector of the partitions and of the gaps between them.
Ref<CopyTask> createClone(Ref<Medium> source, const std::vector<Ref<Medium>>& targets, const Options& o) {
  return MultiSparsaTask::create(std::move(source), mediaOf(targets), 0x80000, o.rescue, o.verify, true,
                                 o.areas, true, o.areas == nullptr, o.threshold, o.alignment, false);
}

// Each test works in a directory of its own with the drives it names.
class CloneEndToEnd : public tasktest::InTaskDir {
 protected:
  // A fixture image; false when the script fails.
  std::string image(const std::string& name, const std::string& args) {
    std::string path = dir_.file(name);
    std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                      shellQuote(path) + " " + args + " >/dev/null 2>&1";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return path;
  }
  std::string blank(const std::string& name, const char* size) {
    std::string path = dir_.file(name);
    EXPECT_EQ(run("truncate -s " + std::string(size) + " " + shellQuote(path)), 0);
    return path;
  }
  // The registry's drives 0, 1, ... are these entries (paths with options).
  void useDrives(const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
    // The previous settings go first, so that they restore what was there
    // before the test rather than override the new ones.
    host_.reset();
    volumes_.reset();
    drives_.reset();
    drives_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES", list.c_str());
    volumes_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_VOLUMES", nullptr);
    host_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_HOST", nullptr);
    DeviceRegistry::reload();
  }
  static Ref<Medium> drive(u32 n, u64 volumeOffset = kAllOnes64) {
    char name[32];
    std::snprintf(name, sizeof name, "W32_PHYS_BD%X", n);
    Ref<BlockDev> dev = BlockDev::create(String::create(name));
    EXPECT_TRUE(dev) << name;
    return Medium::create(dev, volumeOffset, String::create(name));
  }
  // The files of a fixture FAT partition, read back from `sector` of
  // `image`, match the fixture's checksums.
  bool fatFilesMatch(const std::string& image, u64 sector, const std::string& sums) {
    std::string out = dir_.file("files" + std::to_string(++extracted_));
    std::string cmd = "mkdir -p " + shellQuote(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                      shellQuote(image + "@@" + std::to_string(sector * kBs)) + " ::/ " + shellQuote(out) +
                      " >/dev/null 2>&1 && cd " + shellQuote(out) + " && sha256sum -c --quiet " + shellQuote(sums) +
                      " >/dev/null 2>&1";
    return run(cmd) == 0;
  }

 private:
  std::unique_ptr<testsupport::ScopedEnv> drives_, volumes_, host_;
  u32 extracted_ = 0;
};

const char* kDisk = "-s 24M -p fat16:8M -l fat12:2M -l ext2:4M";

}  // namespace

// A drive cloned to one and to three targets of its size: every target is
// byte for byte the source, verified, with no error.
TEST_F(CloneEndToEnd, DriveToTargetsOfTheSameSize) {
  std::string source = image("src.img", kDisk);
  for (u32 targets : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(targets) + " targets");
    std::vector<std::string> entries{source};
    for (u32 i = 0; i < targets; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "t%u%u.img", targets, i);
      entries.push_back(blank(name, "24M"));
    }
    useDrives(entries);
    std::vector<Ref<Medium>> media;
    for (u32 i = 0; i < targets; ++i) media.push_back(drive(i + 1));
    Ref<CopyTask> task = createClone(drive(0), media, {.verify = true});
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    EXPECT_TRUE(task->copyPassDone());
    EXPECT_TRUE(task->verifyStarted());
    EXPECT_EQ(task->readErrors(), 0u);
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    EXPECT_EQ(task->totalVerifyErrors(), 0u);
    EXPECT_EQ(task->sectorsDone(), task->sectorsToCopy());
    for (u32 i = 0; i < targets; ++i) {
      EXPECT_TRUE(sameFile(source, entries[i + 1])) << entries[i + 1];
      // The verify pass read the target only after its writes had been sent
      // to the medium: a read of the page cache would prove nothing.
      Ref<HostBlockDev> host = refCast<HostBlockDev>(media[i]->device());
      ASSERT_TRUE(host);
      EXPECT_GE(host->syncCount(), 1u);
    }
  }
}

// A drive of the old track layout to a larger drive with the chosen sizes
// and 1 MiB alignment: the target's table is the planned one, each
// partition starts on a MiB boundary and holds the source partition's
// bytes, and the files read back match.
TEST_F(CloneEndToEnd, LargerTargetWithAreasAndAlignment) {
  std::string source = image("src.img", std::string("--align track ") + kDisk);
  std::string target = blank("big.img", "48M");
  useDrives({source, target});
  Ref<Medium> src = drive(0);
  Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(src);
  ASSERT_TRUE(areas);
  Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
  // A partition's area is as large as its volume, which may end a few
  // sectors before the partition does (mkfs.fat rounds to whole tracks).
  std::vector<u64> volumeSizes;
  for (u32 k = 0; k < areas->count(); ++k) {
    AreaInfo a = areas->get(k);
    a.targetSizes.clear();
    a.targetSizes.append(a.currentSize);
    if (a.areaType == kAreaPartition) volumeSizes.push_back(a.currentSize);
    chosen->append(a);
  }
  Ref<Medium> dst = drive(1);
  Ref<CopyTask> task = createClone(src, {dst}, {.verify = true, .alignment = 0x100000, .areas = chosen});
  ASSERT_TRUE(task);
  ASSERT_TRUE(runToEnd(task));
  // Flushed at the end of the copy and again after the new table was
  // written.
  Ref<HostBlockDev> host = refCast<HostBlockDev>(dst->device());
  ASSERT_TRUE(host);
  EXPECT_GE(host->syncCount(), 2u);
  EXPECT_EQ(task->totalWriteErrors(), 0u);
  EXPECT_EQ(task->totalVerifyErrors(), 0u);
  EXPECT_EQ(task->readErrors(), 0u);

  EXPECT_EQ(run("sfdisk --verify " + shellQuote(target) + " >/dev/null 2>&1"), 0);
  std::vector<LayoutLine> from = readLayout(source + ".layout");
  std::vector<LayoutLine> to = sfdiskLayout(target);
  ASSERT_EQ(to.size(), from.size());
  size_t volume = 0;
  for (size_t k = 0; k < from.size(); ++k) {
    SCOPED_TRACE("partition " + std::to_string(from[k].number));
    EXPECT_EQ(to[k].start % 2048, 0u) << to[k].start;
    if (from[k].fs == "extended") continue;
    ASSERT_LT(volume, volumeSizes.size());
    u64 size = volumeSizes[volume++];
    EXPECT_EQ(to[k].size, size);
    EXPECT_TRUE(sameSectors(source, from[k].start, target, to[k].start, size));
  }
  EXPECT_NE(to[0].start, from[0].start);  // the partitions did move
  EXPECT_TRUE(fatFilesMatch(target, to[0].start, source + ".p1.sha256"));
  EXPECT_TRUE(fatFilesMatch(target, to[2].start, source + ".p5.sha256"));
}

// A volume to a volume of another drive, verified: the target partition
// holds the source partition's bytes, the rest of the target drive is left
// as it was.
TEST_F(CloneEndToEnd, VolumeToVolume) {
  std::string source = image("src.img", kDisk);
  std::string target = image("dst.img", std::string(kDisk) + " --seed 7");
  std::string before = dir_.file("dst.before");
  ASSERT_EQ(run("cp --sparse=always " + shellQuote(target) + " " + shellQuote(before)), 0);
  std::vector<LayoutLine> layout = readLayout(source + ".layout");
  ASSERT_GE(layout.size(), 1u);
  const LayoutLine& p1 = layout[0];
  useDrives({source, target});
  Ref<CopyTask> task = createClone(drive(0, p1.start), {drive(1, p1.start)}, {.verify = true});
  ASSERT_TRUE(task);
  ASSERT_TRUE(runToEnd(task));
  EXPECT_TRUE(task->verifyStarted());
  EXPECT_EQ(task->totalVerifyErrors(), 0u);
  EXPECT_EQ(task->totalWriteErrors(), 0u);
  EXPECT_EQ(task->sectorsWritten(0), p1.size);
  EXPECT_TRUE(sameSectors(source, p1.start, target, p1.start, p1.size));
  EXPECT_TRUE(sameSectors(before, 0, target, 0, p1.start));
  u64 rest = 24 * 2048 - (p1.start + p1.size);
  EXPECT_TRUE(sameSectors(before, p1.start + p1.size, target, p1.start + p1.size, rest));
  EXPECT_TRUE(fatFilesMatch(target, p1.start, source + ".p1.sha256"));
}

// A target volume whose offset names no partition of the target's table
// gives no task, with an ERROR line: writing from there on would run over
// the partitions that follow. Nothing of the target changes.
TEST_F(CloneEndToEnd, TargetVolumeWithoutAPartitionIsRefused) {
  std::string source = image("src.img", kDisk);
  const LayoutLine p1 = readLayout(source + ".layout").at(0);
  std::string mbr = image("mbr.img", "-s 24M -p raw:2M -p fat16:8M -p raw:8M --seed 5");
  std::string gpt = blank("gpt.img", "24M");
  ASSERT_EQ(run("printf 'label: gpt\n,2M\n,8M\n,8M\n' | sfdisk -q " + shellQuote(gpt) + " >/dev/null 2>&1"), 0);
  const LayoutLine t1 = readLayout(mbr + ".layout").at(0);
  struct Case {
    const char* what;
    std::string target;
    u64 offset;
  } cases[] = {
      {"inside the first partition, the second after it", mbr, t1.start + 100},
      {"a partition's start with a high word", mbr, (u64{1} << 32) | t1.start},
      {"a GPT disk: its protective entry names no partition", gpt, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = dir_.file("before.img");
    ASSERT_EQ(run("cp --sparse=always " + shellQuote(c.target) + " " + shellQuote(before)), 0);
    useDrives({source, c.target});
    // The task logs to sparsa.log where it runs.
    Ref<CopyTask> task = createClone(drive(0, p1.start), {drive(1, c.offset)}, {});
    EngineLog::instance()->setOutput(0, Debug::out());
    EXPECT_FALSE(task);
    const std::string log = testsupport::readFile(dir_.file("sparsa.log"));
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    if (task) runToEnd(task);
    EXPECT_TRUE(sameFile(before, c.target));
  }
}

// The areas the application would offer for a medium, each to be copied
// at its current size.
Ref<TList<AreaInfo>> areasAtCurrentSize(const Ref<Medium>& m) {
  Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(m);
  Ref<TList<AreaInfo>> chosen = TList<AreaInfo>::create();
  for (u32 k = 0; areas && k < areas->count(); ++k) {
    AreaInfo a = areas->get(k);
    a.targetSizes.clear();
    a.targetSizes.append(a.currentSize);
    chosen->append(a);
  }
  return chosen;
}

// A target drive whose table is damaged in the ways the table decoder
// rules on (overlapping logical partitions, a chain that loops, a second
// extended entry, an entry at its own table sector, one past the end):
// every volume the host lists on it is a partition the engine resolves at
// that start, and a clone into it stays inside the listed range.
TEST_F(CloneEndToEnd, EveryListedVolumeOfAHostileTableTakesAClone) {
  std::string source = blank("src.img", "2M");
  ASSERT_EQ(run("printf 'label: dos\\n2048,64,83\\n' | sfdisk -q " + shellQuote(source) +
                " >/dev/null 2>&1 && dd if=/dev/urandom of=" + shellQuote(source) +
                " bs=512 seek=2048 count=64 conv=notrunc status=none"),
            0);
  std::string target = dir_.file("hostile.img");
  const std::string script = dir_.file("hostile.py");
  {
    std::ofstream py(script);
    py << R"PY(import os, struct, sys
img = bytearray(os.urandom(4096 * 512))
def table(sector, entries):
    base = sector * 512
    img[base + 446:base + 510] = bytes(64)
    for i, (typ, start, count) in enumerate(entries):
        img[base + 446 + 16 * i:base + 462 + 16 * i] = bytes([0, 0, 0, 0, typ, 0, 0, 0]) + struct.pack('<II', start, count)
    img[base + 510:base + 512] = b'\x55\xaa'
table(0, [(0x05, 100, 1500), (0x83, 0, 50), (0x0F, 2000, 1000), (0x83, 3900, 1000)])
table(100, [(0x83, 63, 200), (0x05, 1, 100)])
table(101, [(0x83, 63, 200), (0x05, 1, 100)])
table(2000, [(0x83, 10, 100)])
open(sys.argv[1], 'wb').write(img)
)PY";
  }
  ASSERT_EQ(run("python3 " + shellQuote(script) + " " + shellQuote(target)), 0);
  std::string before = dir_.file("hostile.before");
  ASSERT_EQ(run("cp " + shellQuote(target) + " " + shellQuote(before)), 0);
  useDrives({source, target});

  std::vector<RegistryVolume> listed;
  for (const RegistryVolume& v : DeviceRegistry::current()->volumes())
    if (v.drive == 1) listed.push_back(v);
  // The logical partition at 163, the one of the second extended entry at
  // 2010, the primary cut to the drive's end at 3900.
  ASSERT_EQ(listed.size(), 3u);
  for (const RegistryVolume& v : listed) {
    SCOPED_TRACE("volume at " + std::to_string(v.start));
    Ref<CopyTask> task = createClone(drive(0, 2048), {drive(1, v.start)}, {.verify = true});
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    EXPECT_EQ(task->totalVerifyErrors(), 0u);
    EXPECT_TRUE(sameSectors(source, 2048, target, v.start, 64));
    EXPECT_TRUE(sameSectors(before, 0, target, 0, v.start));
    EXPECT_TRUE(sameSectors(before, v.start + v.length, target, v.start + v.length, 4096 - v.start - v.length));
    ASSERT_EQ(run("cp " + shellQuote(before) + " " + shellQuote(target)), 0);
  }
}

// A source volume whose boot code holds bytes shaped like a table entry
// (with the boot sector's own 0x55AA) is one area over the whole volume:
// every file reaches the target, with the areas the application is offered
// and without.
TEST_F(CloneEndToEnd, AVolumeWithEntryShapedBootCodeIsCopiedWhole) {
  // An entry at byte 446: type 0x83, start 100, 50 sectors.
  auto plantEntry = [](const std::string& img, u64 sector) {
    return run("printf '\\000\\000\\000\\000\\203\\000\\000\\000\\144\\000\\000\\000\\062\\000\\000\\000'"
               " | dd of=" + shellQuote(img) + " bs=1 seek=" + std::to_string(sector * kBs + 446) +
               " conv=notrunc status=none") == 0;
  };
  {
    std::string source = image("src.img", kDisk);
    std::string target = image("dst.img", std::string(kDisk) + " --seed 7");
    const LayoutLine p1 = readLayout(source + ".layout").at(0);
    ASSERT_TRUE(plantEntry(source, p1.start));
    useDrives({source, target});
    for (bool withAreas : {false, true}) {
      SCOPED_TRACE(withAreas ? "with areas" : "without areas");
      Ref<TList<AreaInfo>> areas = withAreas ? areasAtCurrentSize(drive(0, p1.start)) : nullptr;
      if (areas) {
        // One area: the volume itself, which may end a few sectors before
        // its partition (mkfs.fat rounds to whole tracks), never the
        // "partitions" of its boot code.
        ASSERT_EQ(areas->count(), 1u);
        EXPECT_LE(areas->get(0).currentSize, p1.size);
        EXPECT_GT(areas->get(0).currentSize, p1.size - 64);
      }
      Ref<CopyTask> task = createClone(drive(0, p1.start), {drive(1, p1.start)}, {.verify = true, .areas = areas});
      ASSERT_TRUE(task);
      ASSERT_TRUE(runToEnd(task));
      EXPECT_EQ(task->totalWriteErrors(), 0u);
      EXPECT_EQ(task->totalVerifyErrors(), 0u);
      EXPECT_EQ(task->sectorsWritten(0), areas ? areas->get(0).currentSize : p1.size);
      EXPECT_TRUE(sameSectors(source, p1.start, target, p1.start, p1.size));
      EXPECT_TRUE(fatFilesMatch(target, p1.start, source + ".p1.sha256"));
    }
  }
}

// A whole drive whose block 0 is a file system's boot sector (no table)
// is one area over that file system, even when its boot code holds bytes
// shaped like a table entry: every file reaches the target drive.
TEST_F(CloneEndToEnd, ADriveThatIsOneVolumeIsNotReadAsATable) {
  std::string source = image("vol.img", "--volume -t fat16 -s 8M");
  std::string target = blank("dst.img", "8M");
  // An entry at byte 446: type 0x83, start 100, 50 sectors.
  ASSERT_EQ(run("printf '\\000\\000\\000\\000\\203\\000\\000\\000\\144\\000\\000\\000\\062\\000\\000\\000'"
                " | dd of=" + shellQuote(source) + " bs=1 seek=446 conv=notrunc status=none"),
            0);
  useDrives({source, target});
  Ref<TList<AreaInfo>> areas = MultiSparsaTask::analyzeAreas(drive(0));
  ASSERT_TRUE(areas);
  ASSERT_EQ(areas->count(), 1u);
  EXPECT_GT(areas->get(0).currentSize, 16384u - 64);
  Ref<CopyTask> task = createClone(drive(0), {drive(1)}, {.verify = true});
  ASSERT_TRUE(task);
  ASSERT_TRUE(runToEnd(task));
  EXPECT_EQ(task->totalWriteErrors(), 0u);
  EXPECT_EQ(task->totalVerifyErrors(), 0u);
  EXPECT_TRUE(fatFilesMatch(target, 0, source + ".vol.sha256"));
  EXPECT_EQ(run("fsck.fat -n " + shellQuote(target) + " >/dev/null 2>&1"), 0);
}

// An unreadable source range is counted exactly, with or without rescue,
// and reaches the target as zeros; everything else is the source's.
TEST_F(CloneEndToEnd, BadSourceRangeWithAndWithoutRescue) {
  std::string source = image("src.img", kDisk);
  // The source with the unreadable range as zeros: what the target must hold.
  std::string expected = dir_.file("expected.img");
  ASSERT_EQ(run("cp --sparse=always " + shellQuote(source) + " " + shellQuote(expected) + " && dd if=/dev/zero of=" +
                shellQuote(expected) + " bs=512 seek=3000 count=100 conv=notrunc status=none"),
            0);
  for (bool rescue : {false, true}) {
    SCOPED_TRACE(rescue ? "rescue" : "no rescue");
    std::string target = blank(rescue ? "r.img" : "n.img", "24M");
    useDrives({source + "#bad=3000-3099", target});
    Ref<CopyTask> task = createClone(drive(0), {drive(1)}, {.rescue = rescue});
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    EXPECT_EQ(task->readErrors(), 100u);
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    EXPECT_EQ(task->sectorsDone(), task->sectorsToCopy());
    EXPECT_TRUE(sameFile(expected, target));
  }
}

// A target whose writes fail is dropped at the error threshold; the other
// targets are copied and verified to their end.
TEST_F(CloneEndToEnd, FailingTargetIsDroppedAtTheThreshold) {
  std::string source = image("src.img", kDisk);
  std::string a = blank("a.img", "24M"), b = blank("b.img", "24M"), c = blank("c.img", "24M");
  useDrives({source, a, b + "#badwrite=5000-5009", c});
  Ref<CopyTask> task = createClone(drive(0), {drive(1), drive(2), drive(3)}, {.verify = true, .threshold = 1});
  ASSERT_TRUE(task);
  ASSERT_TRUE(runToEnd(task));
  EXPECT_TRUE(task->targetFailed(1));
  EXPECT_EQ(task->writeErrors(1), 10u);  // the unwritable blocks, no more
  EXPECT_LT(task->sectorsWritten(1), 24u * 2048);
  for (u32 i : {0u, 2u}) {
    EXPECT_FALSE(task->targetFailed(i)) << i;
    EXPECT_EQ(task->writeErrors(i), 0u) << i;
    EXPECT_EQ(task->verifyErrors(i), 0u) << i;
  }
  EXPECT_TRUE(task->verifyStarted());
  EXPECT_TRUE(sameFile(source, a));
  EXPECT_TRUE(sameFile(source, c));
  EXPECT_FALSE(sameFile(source, b));
}

namespace {

// A memory device whose first read that covers block `gate` waits until the
// test lets it go: the copy is then known to be in the middle, at a chunk
// the test chose.
class GateDev : public BlockDev {
 public:
  static Ref<GateDev> create(Ref<MemBlockDev> inner, u64 gate) { return Ref<GateDev>(new GateDev(std::move(inner), gate)); }
  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  u32 readDma(u64 block, u32 count, u32 offset) override {
    hold(block, count);
    return inner_->readDma(block, count, offset);
  }
  u32 read(u64 block, u32 count, void* buffer) override {
    hold(block, count);
    return inner_->read(block, count, buffer);
  }
  u32 writeDma(u64 block, u32 count, u32 offset) override { return inner_->writeDma(block, count, offset); }
  u32 write(u64 block, u32 count, const void* buffer) override { return inner_->write(block, count, buffer); }
  bool setDmaMemory(Ref<PMem> memory) override { return inner_->setDmaMemory(std::move(memory)); }

  Ref<Sem> entered = Sem::create(0);
  Ref<Sem> release = Sem::create(0);

 private:
  GateDev(Ref<MemBlockDev> inner, u64 gate) : inner_(std::move(inner)), gate_(gate) {}
  void hold(u64 block, u32 count) {
    if (block > gate_ || gate_ - block >= count || passed_.exchange(true)) return;
    entered->post();
    release->wait();
  }
  Ref<MemBlockDev> inner_;
  const u64 gate_;
  std::atomic<bool> passed_{false};
};

constexpr u64 kMemBlocks = 8192;  // 4 MiB: eight chunks of 1024 blocks

Ref<MemBlockDev> stampedDisk() {
  Ref<MemBlockDev> d = MemBlockDev::create(kBs, kMemBlocks);
  for (u64 b = 0; b < kMemBlocks; ++b) {
    u8* p = d->bytes() + b * kBs;
    for (u32 i = 8; i < kBs; ++i) p[i] = static_cast<u8>(b + i);
    le::put64(p, b + 1);
  }
  return d;
}

}  // namespace

// Paused in the middle and resumed, the copy goes on to a complete target.
// Paused and aborted, the task ends at once, having written no chunk after
// the one it was at, with no copy pass done and no post-processing.
TEST_F(CloneEndToEnd, PauseResumeAndAbortInTheMiddle) {
  for (bool abortIt : {false, true}) {
    SCOPED_TRACE(abortIt ? "abort" : "resume");
    Ref<MemBlockDev> data = stampedDisk();
    Ref<GateDev> gate = GateDev::create(data, 4 * 1024);
    Ref<MemBlockDev> target = MemBlockDev::create(kBs, kMemBlocks);
    Ref<CopyTask> task = createClone(Medium::create(gate, kAllOnes64, nullptr),
                                     {Medium::create(target, kAllOnes64, nullptr)}, {});
    ASSERT_TRUE(task);
    Ref<MultiSparsaTaskImpl> impl = refCast<MultiSparsaTaskImpl>(task);
    Ref<Done> done = Done::create();
    impl->setCompletionListener(done);
    task->start();
    ASSERT_TRUE(gate->entered->wait(kLongWaitMs));
    EXPECT_EQ(task->status(), CopyTaskStatus::Copying);
    task->pause();
    gate->release->post();
    if (!abortIt) {
      task->resume();
      ASSERT_TRUE(done->sem->wait(kLongWaitMs));
      EXPECT_TRUE(task->copyPassDone());
      EXPECT_EQ(std::memcmp(data->bytes(), target->bytes(), data->byteCount()), 0);
      continue;
    }
    task->abort();
    EXPECT_TRUE(task->isFinished());
    EXPECT_TRUE(done->sem->wait(kLongWaitMs));
    EXPECT_FALSE(task->copyPassDone());
    EXPECT_LE(task->sectorsWritten(0), 5u * 1024);
    // The chunk at the gate may have been written; nothing after it.
    EXPECT_EQ(std::memcmp(data->bytes(), target->bytes(), 4 * 1024 * kBs), 0);
    for (u64 b = 5 * 1024; b < kMemBlocks; ++b) ASSERT_EQ(le::get64(target->bytes() + b * kBs), 0u) << b;
  }
}

namespace {

// The target as the source wrote it: block b of a stamped disk carries b + 1
// in its first eight bytes.
u64 stampOf(const Ref<MemBlockDev>& d, u64 b) { return le::get64(d->bytes() + b * kBs); }

Ref<MemBlockDev> untouchedDisk(u64 blocks) {
  Ref<MemBlockDev> d = MemBlockDev::create(kBs, blocks);
  Mem::fill8(d->bytes(), 0xEE, d->byteCount());
  return d;
}

// A whole-device clone from memory to memory through the real task.
struct MemClone {
  Ref<BlockDev> source;
  Ref<BlockDev> target;
  bool rescue = false;
  bool verify = false;
  u32 threshold = 0;
  Ref<PMem> buffer = nullptr;  // the creator's transfer buffer
};

Ref<MultiSparsaTaskImpl> startMemClone(const MemClone& c, const Ref<Done>& done) {
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(Medium::create(c.target, kAllOnes64, nullptr));
  Ref<MultiSparsaTaskImpl> task = MultiSparsaTaskImpl::create(
      Medium::create(c.source, kAllOnes64, nullptr), targets, 0x80000, c.rescue, c.verify, true, nullptr,
      true, true, c.threshold, 0, false, c.buffer);
  if (!task) return nullptr;
  task->setCompletionListener(done);
  task->start();
  return task;
}

bool runMemClone(const MemClone& c, Ref<MultiSparsaTaskImpl>* out) {
  Ref<Done> done = Done::create();
  *out = startMemClone(c, done);
  return *out && done->sem->wait(kLongWaitMs) && (*out)->isFinished();
}

}  // namespace

// One bad block in a chunk of 1024 blocks costs exactly one error, with and
// without rescue, so that a threshold of two keeps the target; every other
// block reaches it. The retry bisects: the bad block costs about two
// transfers per halving of the chunk, not one per block.
TEST_F(CloneEndToEnd, OneBadBlockInALargeChunkIsOneError) {
  constexpr u64 kBad = 4100;     // four blocks into the chunk 4096-5119
  constexpr u64 kHalvings = 10;  // log2 of the chunk's 1024 blocks
  struct Case {
    const char* what;
    bool badRead;
    bool rescue;
  } cases[] = {
      {"clean", false, false},
      {"bad write", false, false},
      {"bad write, rescue", false, true},
      {"bad read", true, false},
      {"bad read, rescue", true, true},
  };
  u64 cleanReads = 0, cleanWrites = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool clean = std::string(c.what) == "clean";
    Ref<MemBlockDev> data = stampedDisk();
    Ref<FaultyBlockDev> source = FaultyBlockDev::create(data);
    Ref<MemBlockDev> mem = untouchedDisk(kMemBlocks);
    Ref<FaultyBlockDev> target = FaultyBlockDev::create(mem);
    if (!clean) (c.badRead ? source->failReads(kBad, kBad) : target->failWrites(kBad, kBad));
    Ref<MultiSparsaTaskImpl> task;
    ASSERT_TRUE(runMemClone({.source = source, .target = target, .rescue = c.rescue, .threshold = 2}, &task));
    EXPECT_EQ(task->errorCode(), 0);
    EXPECT_TRUE(task->copyPassDone());
    EXPECT_EQ(task->chunkBlocks(), 1024u);
    EXPECT_EQ(task->readErrors(), !clean && c.badRead ? 1u : 0u);
    EXPECT_EQ(task->writeErrors(0), !clean && !c.badRead ? 1u : 0u);
    EXPECT_FALSE(task->targetFailed(0));
    EXPECT_EQ(task->sectorsWritten(0), clean || c.badRead ? kMemBlocks : kMemBlocks - 1);
    for (u64 b = 0; b < kMemBlocks; ++b) {
      u64 want = b + 1;
      if (!clean && b == kBad) want = c.badRead ? 0 : 0xEEEEEEEEEEEEEEEEull;
      ASSERT_EQ(stampOf(mem, b), want) << b;
    }
    if (clean) {
      cleanReads = source->readCalls();
      cleanWrites = target->writeCalls();
      continue;
    }
    if (c.rescue) continue;  // the rescue pass goes its own way through the chunk
    // The chunk's own transfer failed at the bad block; the rest of the
    // chunk is bisected.
    u64 extra = c.badRead ? source->readCalls() - cleanReads : target->writeCalls() - cleanWrites;
    EXPECT_LE(extra, 2 * kHalvings + 1);
  }
}

// A pass that cannot run is an error of the task, never a clean result: no
// transfer memory for the copy; a creator's buffer too small for verify,
// which then takes one of its own and finds the three blocks the target
// lost; and no memory for verify even then. Planning keeps its figures to
// itself: when nothing was copied, the progress shows nothing done.
TEST_F(CloneEndToEnd, APassThatCannotRunIsAnError) {
  struct Case {
    const char* what;
    const char* limit;
    bool creatorsBuffer;
    s32 error;
    bool copied, verified;
  } cases[] = {
      {"no memory for the copy", "0x1000", false, kCloneErrorPassCannotRun, false, false},
      {"creator's buffer too small for verify", nullptr, true, 0, true, true},
      {"no memory for verify", "0x2000", true, kCloneErrorPassCannotRun, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<PMem> buffer = c.creatorsBuffer ? PMem::create(0x2000) : nullptr;
    testsupport::ScopedEnv env("VORTALY_PMEM_LIMIT", c.limit);
    Ref<MemBlockDev> data = stampedDisk();
    Ref<MemBlockDev> mem = untouchedDisk(kMemBlocks);
    Ref<FaultyBlockDev> target = FaultyBlockDev::create(mem);
    target->failWrites(100, 102);
    Ref<MultiSparsaTaskImpl> task;
    ASSERT_TRUE(runMemClone({.source = data, .target = target, .verify = true, .buffer = buffer}, &task));
    EXPECT_EQ(task->errorCode(), c.error);
    EXPECT_EQ(task->copyPassDone(), c.copied);
    EXPECT_EQ(task->verifyStarted(), c.verified);
    EXPECT_EQ(task->writeErrors(0), c.copied ? 3u : 0u);
    EXPECT_EQ(task->verifyErrors(0), c.verified ? 3u : 0u);
    if (!c.copied) {
      EXPECT_EQ(task->sectorsDone(), 0u);
      EXPECT_EQ(target->writeCalls(), 0u);
    }
  }
}

// Every target is flushed before Done: a drive's file is synced though no
// verify read it, and a target whose flush fails counts every block written
// since as a write error (none of them is known to be on the medium), which
// here drops it at the threshold.
TEST_F(CloneEndToEnd, TargetsAreFlushedBeforeDone) {
  std::string source = image("src.img", kDisk);
  for (bool flushFails : {false, true}) {
    SCOPED_TRACE(flushFails ? "flush fails" : "flush works");
    std::string target = blank(flushFails ? "f.img" : "w.img", "24M");
    useDrives({source, target});
    Ref<Medium> to = drive(1);
    Ref<HostBlockDev> host = refCast<HostBlockDev>(to->device());
    ASSERT_TRUE(host);
    Ref<FaultyBlockDev> faulty = FaultyBlockDev::create(to->device());
    faulty->failFlush(flushFails);
    Ref<CopyTask> task = createClone(drive(0), {Medium::create(faulty, kAllOnes64, to->name())}, {.threshold = 100});
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task));
    EXPECT_TRUE(task->copyPassDone());
    EXPECT_GE(faulty->flushCalls(), 1u);
    EXPECT_EQ(task->sectorsWritten(0), 24u * 2048);
    if (!flushFails) {
      // This test holds the device, so no release synced it: the task did.
      EXPECT_GE(host->syncCount(), 1u);
      EXPECT_EQ(task->writeErrors(0), 0u);
      EXPECT_TRUE(sameFile(source, target));
      continue;
    }
    EXPECT_EQ(task->writeErrors(0), 24u * 2048);
    EXPECT_TRUE(task->targetFailed(0));
    EXPECT_NE(testsupport::readFile(dir_.file("sparsa.log")).find("Flushing target 0 after the copy pass failed"),
              std::string::npos);
  }
}
