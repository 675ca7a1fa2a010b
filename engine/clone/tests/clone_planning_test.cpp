// Planning of the clone task, checked on its results: the copy list with
// its per-target shifts, the target layouts read back, the write errors of
// what cannot be placed and the error code. Sources are memory devices
// partitioned by sfdisk and disk images from the fixture script; planning
// only reads the source, so targets are empty devices of the right size.
//
// Volumes here hold no file system the engine recognises yet (zeros, or
// fixture volumes while their engines are missing), so they probe as raw:
// every sector is used and nothing can shrink. Expectations on used
// sectors are taken from the file system's own walk, so that they stay
// true once the FAT, NTFS and ext engines recognise the fixture volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/arealist.h"
#include "engine/io/blockviews.h"
#include "engine/clone/combinedareamap.h"
#include "engine/clone/planning_errors.h"
#include "engine/fs/copysource.h"
#include "engine/enginelog.h"
#include "engine/fs/filesystem.h"
#include "platform/core/le.h"
#include "engine/clone/multisparsatask.h"
#include "platform/stream/debug.h"
#include "tests/support/disklayout.h"
#include "tests/support/partition_testutil.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

constexpr s64 NC = kShiftNotCopied;

// Collects engine-log lines for one test.
class LogCapture {
 public:
  LogCapture() : out_(testsupport::CaptureStrm::create()) { EngineLog::instance()->setOutput(0, out_); }
  ~LogCapture() { EngineLog::instance()->setOutput(0, Debug::out()); }
  std::string text() const { return out_->text(); }
  size_t count(const std::string& what) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

 private:
  Ref<testsupport::CaptureStrm> out_;
};

struct Options {
  Ref<TList<AreaInfo>> areas;
  bool usedOnly = true;
  bool copyInterPartition = false;
  u32 alignment = 0;
  bool defrag = false;
};

// The task with its planning results in reach. plan() runs the Planning
// step on the calling thread, as the worker would.
class PlanningTask : public MultiSparsaTaskImpl {
 public:
  static Ref<PlanningTask> create(Ref<BlockDev> source, const std::vector<Ref<BlockDev>>& targets,
                                  const Options& o = {}) {
    Ref<TList<Ref<Medium>>> media = TList<Ref<Medium>>::create();
    for (const Ref<BlockDev>& t : targets) media->append(Medium::create(t, kAllOnes64, nullptr));
    return Ref<PlanningTask>(new PlanningTask(Medium::create(source, kAllOnes64, nullptr), media, o));
  }

  bool plan() {
    running_.store(true);
    return planPass();
  }
  bool sizesMatch() { return blockSizesMatch(); }
  const CopyList& copyList() const { return copyList_; }
  const std::vector<Ref<PartMan>>& layouts() const { return targetLayouts_; }
  const std::map<std::pair<u32, u64>, Ref<OffsetProvider>>& providers() const { return providers_; }
  bool usedOnly() const { return usedOnly_; }
  bool defrag() const { return defrag_; }
  bool copyInterPartition() const { return copyInterPartition_; }
  u64 overall() const { return overallSectors_; }
  u64 targetBlocks(u32 i) const { return targetDevices_[i]->blockCount(); }

 private:
  PlanningTask(Ref<Medium> s, Ref<TList<Ref<Medium>>> t, const Options& o)
      : MultiSparsaTaskImpl(s, t, 0x80000, false, false, false, o.areas, !o.usedOnly,
                            o.copyInterPartition, 0, o.alignment, o.defrag, nullptr) {}
};

// A run as one target receives it; neighbours with the same shift are
// joined, so that the oracle does not depend on how planning cut them.
struct TargetRun {
  u64 first;
  u64 last;
  s64 shift;
  bool operator==(const TargetRun& o) const { return first == o.first && last == o.last && shift == o.shift; }
};

std::ostream& operator<<(std::ostream& os, const TargetRun& r) {
  return os << "[" << r.first << "," << r.last << "]+" << r.shift;
}

std::vector<TargetRun> runsFor(const CopyList& list, u32 target) {
  std::vector<TargetRun> out;
  for (const auto& [key, run] : list) {
    s64 s = run.shiftFor(target);
    if (s == NC) continue;
    if (!out.empty() && out.back().last + 1 == run.first && out.back().shift == s) {
      out.back().last = run.last;
    } else {
      out.push_back({run.first, run.last, s});
    }
  }
  return out;
}

// What the copy pass relies on in every plan: keys are the first sectors,
// runs are ordered, do not overlap and name every target at most once, some
// target receives each run, each target position lies on that target, and
// the overall count is the sum of the lengths.
void expectSoundList(PlanningTask& task) {
  u64 sum = 0;
  u64 nextFree = 0;
  bool firstRun = true;
  for (const auto& [key, run] : task.copyList()) {
    EXPECT_EQ(key, run.first);
    ASSERT_LE(run.first, run.last);
    if (!firstRun) {
      EXPECT_GE(run.first, nextFree) << "runs overlap at " << run.first;
    }
    firstRun = false;
    nextFree = run.last + 1;
    EXPECT_LE(run.shifts.size(), task.targetCount());
    bool any = false;
    for (u32 i = 0; i < task.targetCount(); ++i) {
      s64 s = run.shiftFor(i);
      if (s == NC) continue;
      any = true;
      s64 firstAt = static_cast<s64>(run.first) + s;
      s64 lastAt = static_cast<s64>(run.last) + s;
      EXPECT_GE(firstAt, 0);
      EXPECT_LT(static_cast<u64>(lastAt), task.targetBlocks(i)) << "run " << run.first << " past target " << i;
    }
    EXPECT_TRUE(any) << "run " << run.first << " goes nowhere";
    sum += run.length();
  }
  EXPECT_EQ(task.overall(), sum);
}

// A memory device of `blocks` blocks whose partition table sfdisk wrote
// from `script` (entries after "label: dos").
Ref<MemBlockDev> partitionedDevice(u32 blockSize, u64 blocks, const std::string& script) {
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  Ref<MemBlockDev> dev = MemBlockDev::create(blockSize, blocks);
  EXPECT_EQ(testsupport::run("truncate -s " + std::to_string(blocks * blockSize) + " " + testsupport::shellQuote(image)), 0);
  std::string table = image + ".sfdisk";
  std::string out;
  int rc;
  if (blockSize == 512) {
    testsupport::writeFile(table, "label: dos\n" + script);
    rc = testsupport::run("sfdisk -q --no-reread --no-tell-kernel " + testsupport::shellQuote(image) + " < " +
                              testsupport::shellQuote(table) + " 2>&1",
                          &out);
  } else {
    // sfdisk takes an image file's sectors as 512 bytes; fdisk is told.
    testsupport::writeFile(table, "label: dos\nsector-size: " + std::to_string(blockSize) + "\n" + script);
    rc = testsupport::run("printf 'I\\n%s\\nw\\n' " + testsupport::shellQuote(table) + " | fdisk -b " +
                              std::to_string(blockSize) + " --wipe never " + testsupport::shellQuote(image) + " 2>&1",
                          &out);
  }
  EXPECT_EQ(rc, 0) << out;
  std::string bytes = testsupport::readFile(image);
  EXPECT_EQ(bytes.size(), dev->byteCount());
  std::memcpy(dev->bytes(), bytes.data(), std::min<size_t>(bytes.size(), dev->byteCount()));
  return dev;
}

Ref<BlockDev> emptyTarget(u64 blocks, u32 blockSize = 512) {
  return disklayout::SparseBlockDev::create(blockSize, blocks);
}

// The source's areas as the application gets them, with every area's
// target sizes set to its current size on each of `targets` targets.
Ref<TList<AreaInfo>> areasOf(const Ref<BlockDev>& source, u32 targets) {
  Ref<TList<AreaInfo>> list = CopySourceDevice::create(Medium::create(source, kAllOnes64, nullptr))->analyzeAreas();
  for (AreaInfo& a : list->items()) {
    for (u32 i = 0; i < targets; ++i) a.targetSizes.append(a.currentSize);
  }
  return list;
}

// The size of the k-th data partition's area.
u64 volumeSectors(const Ref<TList<AreaInfo>>& list, u32 k) {
  for (const AreaInfo& a : list->items()) {
    if (a.areaType == kAreaPartition && k-- == 0) return a.currentSize;
  }
  ADD_FAILURE() << "no partition area " << k;
  return 0;
}

AreaInfo* areaWithTag(const Ref<TList<AreaInfo>>& list, u64 tag) {
  for (AreaInfo& a : list->items()) {
    if (a.tagId == tag) return &a;
  }
  ADD_FAILURE() << "no area with tag " << tag;
  return nullptr;
}

void setTargetSizes(AreaInfo* a, std::vector<u64> sizes) {
  ASSERT_NE(a, nullptr);
  a->targetSizes.clear();
  for (u64 s : sizes) a->targetSizes.append(s);
}

struct Placed {
  u64 start;
  u64 sectors;
};

std::vector<Placed> layoutOf(const Ref<PartMan>& layout) {
  std::vector<Placed> out;
  if (!layout) return out;
  for (u32 i = 0; i < layout->partitionCount(); ++i) {
    Placed p{};
    EXPECT_TRUE(layout->partitionAt(i, &p.start, &p.sectors));
    out.push_back(p);
  }
  return out;
}

// The used ranges of the volume [start, start + count) of `dev`, from its
// file system's own walk, absolute and with touching ranges joined.
std::vector<std::pair<u64, u64>> usedRanges(const Ref<BlockDev>& dev, u64 start, u64 count) {
  Ref<FileSystem> fs = probeFileSystem(WindowBlockDev::create(dev, false, start, count));
  fs->reset(true);
  std::vector<std::pair<u64, u64>> out;
  BlockArea r;
  while (fs->next(&r)) {
    if (!out.empty() && out.back().second + 1 == start + r.first) {
      out.back().second = start + r.last;
    } else {
      out.emplace_back(start + r.first, start + r.last);
    }
  }
  return out;
}

}  // namespace

// ---- the copy list's helper ----

TEST(CopyList, AddsOnlyWhatNoRunHoldsYet) {
  struct Case {
    u64 first, last;
    u64 added;
    std::vector<std::pair<u64, u64>> after;  // every run, in order
  } cases[] = {
      {0, 50, 31, {{0, 9}, {10, 19}, {20, 29}, {30, 39}, {40, 50}}},
      {12, 35, 10, {{10, 19}, {20, 29}, {30, 39}}},
      {10, 19, 0, {{10, 19}, {30, 39}}},
      {5, 12, 5, {{5, 9}, {10, 19}, {30, 39}}},
      {35, 45, 6, {{10, 19}, {30, 39}, {40, 45}}},
      {20, 20, 1, {{10, 19}, {20, 20}, {30, 39}}},
      {7, 3, 0, {{10, 19}, {30, 39}}},
  };
  for (const Case& c : cases) {
    CopyList list;
    list.emplace(10, CopyRun{10, 19, {1}});
    list.emplace(30, CopyRun{30, 39, {2}});
    EXPECT_EQ(addUncoveredRun(list, c.first, c.last, {7}), c.added) << c.first << "-" << c.last;
    std::vector<std::pair<u64, u64>> runs;
    for (const auto& [k, r] : list) runs.emplace_back(r.first, r.last);
    EXPECT_EQ(runs, c.after) << c.first << "-" << c.last;
    EXPECT_EQ(list.at(10).shifts, std::vector<s64>{1});  // runs already there keep their shifts
  }
}

// ---- CombinedAreaMap ----

namespace {

// Sectors below `edge` move by `delta`; from `edge` on they are not copied.
class EdgeProvider : public OffsetProvider {
 public:
  static Ref<OffsetProvider> create(u64 edge, s64 delta) { return Ref<OffsetProvider>(new EdgeProvider(edge, delta)); }
  bool save(Ref<OutStrm>) override { return false; }
  bool load(Ref<InStrm>) override { return false; }
  u32 typeTag() override { return fourCharTag("TEST"); }
  OffsetMapping map(u64 sector) override {
    if (sector < edge_) return {delta_, edge_ - sector};
    return {kNotCopied, kAllOnes64};
  }

 private:
  EdgeProvider(u64 edge, s64 delta) : edge_(edge), delta_(delta) {}
  u64 edge_;
  s64 delta_;
};

std::string le32(u32 v) {
  u8 b[4];
  le::put32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}
std::string le64(u64 v) {
  u8 b[8];
  le::put64(b, v);
  return std::string(reinterpret_cast<char*>(b), 8);
}

}  // namespace

TEST(CombinedAreaMap, CombineKeepsASingleProviderAsItIs) {
  Ref<OffsetProvider> a = ShiftOffsetProvider::create(1);
  EXPECT_FALSE(CombinedAreaMap::combine(nullptr, nullptr));
  EXPECT_TRUE(CombinedAreaMap::combine(a, nullptr) == a);
  EXPECT_TRUE(CombinedAreaMap::combine(nullptr, a) == a);
  Ref<OffsetProvider> both = CombinedAreaMap::combine(a, ShiftOffsetProvider::create(2));
  EXPECT_EQ(both->typeTag(), 0x4F4F5043u);
}

TEST(CombinedAreaMap, ShiftsAddUpTheSmallerCountWinsNotCopiedWins) {
  const s64 kMax = std::numeric_limits<s64>::max();
  struct Case {
    const char* what;
    Ref<OffsetProvider> first, second;
    u64 sector;
    s64 delta;
    u64 count;
  } cases[] = {
      {"shift over a map", ShiftOffsetProvider::create(2048), EdgeProvider::create(100, -10), 40, 2038, 60},
      {"map over a shift", EdgeProvider::create(100, -10), ShiftOffsetProvider::create(2048), 40, 2038, 60},
      {"smaller count of two maps", EdgeProvider::create(100, 5), EdgeProvider::create(50, 1), 10, 6, 40},
      {"not copied by the map", ShiftOffsetProvider::create(2048), EdgeProvider::create(100, -10), 100,
       OffsetProvider::kNotCopied, kAllOnes64},
      {"not copied on the other side", EdgeProvider::create(100, 0), EdgeProvider::create(20, 0), 30,
       OffsetProvider::kNotCopied, 70},
      {"a sum past the range", ShiftOffsetProvider::create(kMax - 1), ShiftOffsetProvider::create(5), 0,
       OffsetProvider::kNotCopied, kAllOnes64},
      {"negative shifts", ShiftOffsetProvider::create(-2048), ShiftOffsetProvider::create(-63), 5000, -2111,
       kAllOnes64},
  };
  for (const Case& c : cases) {
    OffsetMapping m = CombinedAreaMap::combine(c.first, c.second)->map(c.sector);
    EXPECT_EQ(m.delta, c.delta) << c.what;
    EXPECT_EQ(m.count, c.count) << c.what;
  }
}

TEST(CombinedAreaMap, SavesBothAsTaggedRecordsAndLoadsThemBack) {
  Ref<OffsetProvider> saved = CombinedAreaMap::combine(
      ShiftOffsetProvider::create(7), CombinedAreaMap::combine(ShiftOffsetProvider::create(-3), ShiftOffsetProvider::create(100)));
  Ref<testsupport::CaptureStrm> out = testsupport::CaptureStrm::create();
  ASSERT_TRUE(saved->save(out));
  std::string inner = "POCO" + le32(8) + le64(static_cast<u64>(-3)) + "POCO" + le32(8) + le64(100);
  std::string expected = "POCO" + le32(8) + le64(7) + "CPOO" + le32(static_cast<u32>(inner.size())) + inner;
  EXPECT_EQ(out->text(), expected);

  // Read in pieces of 3 bytes: records do not depend on how the stream
  // hands its bytes out.
  Ref<OffsetProvider> loaded = CombinedAreaMap::combine(ShiftOffsetProvider::create(0), ShiftOffsetProvider::create(0));
  ASSERT_TRUE(loaded->load(testsupport::StringInStrm::create(expected, 3)));
  EXPECT_EQ(loaded->map(0).delta, 104);
}

TEST(CombinedAreaMap, AFailedLoadLeavesTheMapAsItWas) {
  std::string good = "POCO" + le32(8) + le64(7) + "POCO" + le32(8) + le64(9);
  std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"cut in the first header", good.substr(0, 6)},
      {"cut in the first delta", good.substr(0, 12)},
      {"cut in the second record", good.substr(0, 20)},
      {"cut in the last byte", good.substr(0, good.size() - 1)},
      {"unknown tag", "XXXX" + le32(8) + le64(7) + "POCO" + le32(8) + le64(9)},
      {"record shorter than its content", "POCO" + le32(4) + le64(7) + "POCO" + le32(8) + le64(9)},
      {"not a map nested without end", std::string()},
  };
  // Records nested deeper than any map the clone task builds.
  std::string deep = "POCO" + le32(8) + le64(1);
  for (int d = 0; d < 12; ++d) deep = "POCO" + le32(8) + le64(1) + "CPOO" + le32(static_cast<u32>(deep.size())) + deep;
  cases.back().second = deep;
  for (const auto& [what, bytes] : cases) {
    Ref<OffsetProvider> map = CombinedAreaMap::combine(ShiftOffsetProvider::create(1), ShiftOffsetProvider::create(2));
    EXPECT_FALSE(map->load(testsupport::StringInStrm::create(bytes))) << what;
    EXPECT_EQ(map->map(0).delta, 3) << what;
  }
}

// ---- the block-size check ----

TEST(ClonePlanning, RefusesTargetsOfAnotherBlockSizeWithoutWriting) {
  struct Case {
    const char* what;
    std::vector<u32> targetSizes;
  } cases[] = {
      {"the only target", {4096}},
      {"the second of two", {512, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Ref<MemBlockDev> source = MemBlockDev::create(512, 64);
    std::memset(source->bytes(), 0x5A, source->byteCount());
    std::vector<Ref<MemBlockDev>> mem;
    std::vector<Ref<BlockDev>> targets;
    for (u32 size : c.targetSizes) {
      mem.push_back(MemBlockDev::create(size, 64));
      targets.push_back(mem.back());
    }
    Ref<PlanningTask> task = PlanningTask::create(source, targets);
    // The worker's body, on this thread: the task ends without a pass.
    task->run();
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(static_cast<u32>(task->errorCode()), 0x80001004u);
    EXPECT_FALSE(task->copyPassDone());
    EXPECT_TRUE(task->copyList().empty());
    EXPECT_EQ(log.count("ERROR"), 1u) << log.text();
    EXPECT_NE(log.text().find("differs from the source's"), std::string::npos) << log.text();
    EXPECT_EQ(log.count("Copying..."), 0u);
    for (const Ref<MemBlockDev>& t : mem) {
      EXPECT_EQ(t->writeCalls(), 0u);
      EXPECT_TRUE(std::all_of(t->bytes(), t->bytes() + t->byteCount(), [](u8 b) { return b == 0; }));
    }
  }
  Ref<PlanningTask> same = PlanningTask::create(MemBlockDev::create(4096, 8), {emptyTarget(8, 4096), emptyTarget(9, 4096)});
  EXPECT_TRUE(same->sizesMatch());
  EXPECT_EQ(same->errorCode(), 0);
}

// ---- sources without a partition table ----

TEST(ClonePlanning, ASourceWithoutTableIsOneAreaOverTheWholeDevice) {
  struct Case {
    const char* what;
    std::vector<u64> targets;
    std::vector<u64> chosen;  // target sizes of the one area; empty: no area list
    std::vector<std::vector<TargetRun>> runs;
    std::vector<u64> writeErrors;
  } cases[] = {
      {"same size", {1000}, {}, {{{0, 999, 0}}}, {0}},
      {"a larger target gets the source size", {3000}, {}, {{{0, 999, 0}}}, {0}},
      {"a smaller second target", {1000, 400}, {}, {{{0, 999, 0}}, {{0, 399, 0}}}, {0, 600}},
      // Raw sectors cannot be moved, so the chosen 600 keeps room for all.
      {"chosen smaller than the data", {2000}, {600}, {{{0, 999, 0}}}, {0}},
      {"chosen smaller, target smaller still", {800}, {600}, {{{0, 799, 0}}}, {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<BlockDev> source = MemBlockDev::create(512, 1000);
    std::vector<Ref<BlockDev>> targets;
    for (u64 t : c.targets) targets.push_back(emptyTarget(t));
    Options o;
    if (!c.chosen.empty()) {
      o.areas = areasOf(source, 0);
      ASSERT_EQ(o.areas->count(), 1u);
      setTargetSizes(&o.areas->items()[0], c.chosen);
    }
    Ref<PlanningTask> task = PlanningTask::create(source, targets, o);
    EXPECT_TRUE(task->plan());
    expectSoundList(*task);
    EXPECT_TRUE(task->layouts().empty());
    for (u32 i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(runsFor(task->copyList(), i), c.runs[i]) << "target " << i;
      EXPECT_EQ(task->writeErrors(i), c.writeErrors[i]) << "target " << i;
    }
    EXPECT_EQ(task->sectorsToCopy(), task->overall());
    EXPECT_EQ(task->errorCode(), 0);
  }
}

// ---- sources with a partition table, kept as it is ----

TEST(ClonePlanning, ADynamicDiskIsCopiedSectorBySector) {
  Ref<MemBlockDev> source = partitionedDevice(512, 16384,
                                              "start=2048, size=8000, type=42\n"
                                              "start=10240, size=4000, type=7\n");
  Options o;
  o.usedOnly = true;
  o.defrag = true;
  Ref<PlanningTask> task = PlanningTask::create(source, {emptyTarget(16384)}, o);
  ASSERT_TRUE(task->plan());
  expectSoundList(*task);
  EXPECT_FALSE(task->usedOnly());
  EXPECT_FALSE(task->defrag());
  EXPECT_TRUE(task->copyInterPartition());
  EXPECT_EQ(runsFor(task->copyList(), 0), (std::vector<TargetRun>{{0, 16383, 0}}));
  EXPECT_TRUE(task->providers().empty());
}

// What planning concludes about one run's devices is its own: once the
// dynamic partition is gone, the next run plans from what the creator asked.
TEST(ClonePlanning, EveryRunPlansFromTheRequestedOptions) {
  Ref<MemBlockDev> source = partitionedDevice(512, 16384,
                                              "start=2048, size=8000, type=42\n"
                                              "start=10240, size=4000, type=7\n");
  Options o;
  o.usedOnly = true;
  o.defrag = true;
  Ref<PlanningTask> task = PlanningTask::create(source, {emptyTarget(16384)}, o);
  ASSERT_TRUE(task->plan());
  EXPECT_TRUE(task->copyInterPartition());
  source->bytes()[446 + 4] = 0x07;  // the first entry's type
  ASSERT_TRUE(task->plan());
  expectSoundList(*task);
  EXPECT_TRUE(task->usedOnly());
  EXPECT_TRUE(task->defrag());
  EXPECT_FALSE(task->copyInterPartition());
}

TEST(ClonePlanning, WithoutNewLayoutsPartitionsStayInPlaceAndEndInsideTheTarget) {
  struct Case {
    const char* what;
    u64 target;
    bool copyInterPartition;
    std::vector<TargetRun> runs;
    u64 writeErrors;
  } cases[] = {
      {"same size", 20000, false, {{0, 18047, 0}}, 0},
      {"same size, with the trailing sectors", 20000, true, {{0, 19999, 0}}, 0},
      // The partition is cut where the target ends; what it cannot hold
      // counts as lost rather than disappearing.
      {"target ends inside the partition", 10000, false, {{0, 9999, 0}}, 8048},
      // Space outside every partition holds nothing that needs room.
      {"the trailing sectors are left out, not lost", 10000, true, {{0, 9999, 0}}, 8048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<MemBlockDev> source = partitionedDevice(512, 20000, "start=2048, size=16000, type=83\n");
    Options o;
    o.copyInterPartition = c.copyInterPartition;
    Ref<PlanningTask> task = PlanningTask::create(source, {emptyTarget(c.target)}, o);
    LogCapture log;
    ASSERT_TRUE(task->plan());
    expectSoundList(*task);
    EXPECT_EQ(runsFor(task->copyList(), 0), c.runs);
    EXPECT_EQ(task->writeErrors(0), c.writeErrors);
    EXPECT_EQ(log.count("ERROR") != 0, c.writeErrors != 0) << log.text();
    EXPECT_EQ(task->errorCode(), 0);
  }
}

// ---- new target layouts ----

TEST(ClonePlanning, AlignmentOfOneBlockTakesTheCylinderLayoutFromTheFirstAttempt) {
  struct Case {
    const char* what;
    u32 blockSize;
    u32 alignment;
    std::vector<u64> starts;  // of the two partitions on the target
  } cases[] = {
      {"512-byte alignment on 512-byte blocks", 512, 512, {63, 16065}},
      {"4096-byte alignment on 4096-byte blocks", 4096, 4096, {63, 16065}},
      {"no alignment", 512, 0, {63, 16065}},
      {"1 MiB on 512-byte blocks", 512, 0x100000, {2048, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<MemBlockDev> source = partitionedDevice(c.blockSize, 6000,
                                                "start=63, size=2000, type=83\n"
                                                "start=2063, size=2000, type=7\n");
    Options o;
    o.areas = areasOf(source, 1);
    o.alignment = c.alignment;
    Ref<PlanningTask> task = PlanningTask::create(source, {emptyTarget(40000, c.blockSize)}, o);
    LogCapture log;
    ASSERT_TRUE(task->plan());
    EXPECT_EQ(log.count("Dropping partition alignment"), 0u);
    ASSERT_EQ(task->layouts().size(), 1u);
    std::vector<Placed> placed = layoutOf(task->layouts()[0]);
    ASSERT_EQ(placed.size(), 2u);
    expectSoundList(*task);
    std::vector<TargetRun> expected{{0, 62, 0}};
    for (u32 k = 0; k < 2; ++k) {
      EXPECT_EQ(placed[k].start, c.starts[k]) << "partition " << k;
      EXPECT_EQ(placed[k].sectors, 2000u) << "partition " << k;
      u64 from = 63 + 2000 * k;
      expected.push_back({from, from + 1999, static_cast<s64>(c.starts[k]) - static_cast<s64>(from)});
    }
    if (expected[1].shift == 0) {  // the boot area and the first partition touch
      expected[0].last = expected[1].last;
      expected.erase(expected.begin() + 1);
    }
    EXPECT_EQ(runsFor(task->copyList(), 0), expected);
  }
}

TEST(ClonePlanning, APartitionPlacedLaterOnTheTargetGetsThatShift) {
  Ref<MemBlockDev> source = partitionedDevice(512, 16384,
                                              "start=2048, size=4096, type=83\n"
                                              "start=6144, size=4096, type=7\n");
  Options o;
  o.areas = areasOf(source, 1);
  o.alignment = 0x100000;
  // The first partition grows by 2048 sectors, so the second starts 2048
  // sectors later on the target.
  AreaInfo* first = areaWithTag(o.areas, 2048);
  ASSERT_NE(first, nullptr);
  first->maxSize = 8192;
  setTargetSizes(first, {6144});
  Ref<PlanningTask> task = PlanningTask::create(source, {emptyTarget(32768)}, o);
  ASSERT_TRUE(task->plan());
  expectSoundList(*task);
  std::vector<Placed> placed = layoutOf(task->layouts()[0]);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].start, 2048u);
  EXPECT_EQ(placed[0].sectors, 6144u);
  EXPECT_EQ(placed[1].start, 8192u);
  EXPECT_EQ(placed[1].sectors, 4096u);
  // Only the source's own sectors are copied; the grown room stays for the
  // resize after the copy.
  EXPECT_EQ(runsFor(task->copyList(), 0), (std::vector<TargetRun>{{0, 6143, 0}, {6144, 10239, 2048}}));
  EXPECT_TRUE(task->providers().empty());
  EXPECT_EQ(task->writeErrors(0), 0u);
}

// A raw volume cannot move its data, so it is never placed smaller than
// its data ends, whatever minimum the area list claims; when the target has
// no room for that, the layout is refused and the partition reported.
TEST(ClonePlanning, APartitionWithoutProviderIsNeverShrunkBelowItsData) {
  struct Case {
    const char* what;
    u64 target;
    std::vector<Placed> placed;
    std::vector<TargetRun> runs;
    u64 writeErrors;
    s32 errorCode;
  } cases[] = {
      {"room to keep it", 40000, {{2048, 8000}, {10240, 4000}}, {{0, 10047, 0}, {10240, 14239, 0}}, 0, 0},
      {"no room to keep it", 9000, {}, {{0, 2047, 0}}, 12000, kCloneErrorPartitionNotPlaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<MemBlockDev> source = partitionedDevice(512, 16384,
                                                "start=2048, size=8000, type=83\n"
                                                "start=10240, size=4000, type=7\n");
    Options o;
    o.areas = areasOf(source, 1);
    o.alignment = 0x100000;
    AreaInfo* first = areaWithTag(o.areas, 2048);
    ASSERT_NE(first, nullptr);
    first->minSize = 1000;
    setTargetSizes(first, {4000});
    Ref<PlanningTask> task = PlanningTask::create(source, {emptyTarget(c.target)}, o);
    ASSERT_TRUE(task->plan());
    expectSoundList(*task);
    std::vector<Placed> placed = layoutOf(task->layouts()[0]);
    ASSERT_EQ(placed.size(), c.placed.size());
    for (size_t k = 0; k < placed.size(); ++k) {
      EXPECT_EQ(placed[k].start, c.placed[k].start);
      EXPECT_EQ(placed[k].sectors, c.placed[k].sectors);
    }
    EXPECT_EQ(runsFor(task->copyList(), 0), c.runs);
    EXPECT_EQ(task->writeErrors(0), c.writeErrors);
    EXPECT_EQ(task->errorCode(), c.errorCode);
  }
}

// Every strategy fails on the small second target: one attempt with
// alignment, one without, ten taking cylinders down to the current sizes
// and ten down to the minimum sizes. The partition still goes to the first
// target, which had room in the last attempt; on the second it is reported.
TEST(ClonePlanning, ExhaustedStrategiesEndAfterTenAttemptsAndReportThePartition) {
  Ref<MemBlockDev> source = partitionedDevice(512, 16384, "start=2048, size=10000, type=83\n");
  Options o;
  o.areas = areasOf(source, 2);
  o.alignment = 0x100000;
  Ref<PlanningTask> task = PlanningTask::create(source, {emptyTarget(20000), emptyTarget(5000)}, o);
  LogCapture log;
  ASSERT_TRUE(task->plan());
  expectSoundList(*task);

  EXPECT_EQ(log.count("Target too small to resize on 1"), 22u);
  EXPECT_EQ(log.count("Dropping partition alignment"), 1u);
  EXPECT_EQ(log.count("decreasing sizes of previous parititons (>= CURRENT)"), 11u);
  EXPECT_EQ(log.count("decreasing sizes of previous partitions (< CURRENT)"), 10u);
  std::string text = log.text();
  size_t lastTry = text.rfind("decreasing sizes of previous partitions (< CURRENT)");
  size_t end = text.find("could not find enough space for this partition. Unpredictable behavior.");
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(lastTry, end);
  EXPECT_EQ(text.find("Target too small", end), std::string::npos);  // no attempt after the end
  EXPECT_NE(text.find("New partition not found :(", end), std::string::npos);

  std::vector<Placed> first = layoutOf(task->layouts()[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].start, 2048u);
  EXPECT_TRUE(layoutOf(task->layouts()[1]).empty());
  EXPECT_EQ(runsFor(task->copyList(), 0), (std::vector<TargetRun>{{0, 12047, 0}}));
  EXPECT_EQ(runsFor(task->copyList(), 1), (std::vector<TargetRun>{{0, 2047, 0}}));
  EXPECT_EQ(task->writeErrors(0), 0u);
  EXPECT_EQ(task->writeErrors(1), 10000u);
  EXPECT_EQ(static_cast<u32>(task->errorCode()), 0x80001005u);
}

// ---- a fixture image with FAT and ext volumes filled with files ----

namespace {

struct LayoutLine {
  u32 number;
  u64 start;
  u64 sectors;
  std::string fs;
};

std::vector<LayoutLine> readLayout(const std::string& path) {
  std::vector<LayoutLine> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    LayoutLine l;
    std::string type;
    if (w >> l.number >> l.start >> l.sectors >> type >> l.fs) out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(ClonePlanning, FixtureImageIsPlannedFromItsUsedRanges) {
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  std::string out;
  ASSERT_EQ(testsupport::run("bash " + testsupport::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                                 " -o " + testsupport::shellQuote(image) + " -s 64M -p fat16:16M -l ext2:8M 2>&1",
                             &out),
            0)
      << out;
  std::vector<LayoutLine> layout = readLayout(image + ".layout");
  ASSERT_EQ(layout.size(), 3u);  // the FAT volume, the extended partition, the ext volume
  parttest::ImageDrive drive(image);
  ASSERT_TRUE(drive.device());
  const u64 sourceBlocks = drive.device()->blockCount();

  struct Case {
    const char* what;
    bool withAreas;
    u64 target;
  } cases[] = {
      {"the table kept on a target of the same size", false, sourceBlocks},
      // Smaller than the source: with sizes per area only the used sectors
      // are copied, though every sector was asked for.
      {"new layout on a smaller target", true, 98304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.usedOnly = false;
    if (c.withAreas) o.areas = areasOf(drive.device(), 1);
    Ref<PlanningTask> task = PlanningTask::create(drive.device(), {emptyTarget(c.target)}, o);
    ASSERT_TRUE(task->plan());
    expectSoundList(*task);
    EXPECT_EQ(task->usedOnly(), c.withAreas);
    EXPECT_EQ(task->writeErrors(0), 0u);

    // The expected runs of the target: the boot area in place, then each
    // volume's ranges (all of them, or the used ones) at its target start.
    std::vector<TargetRun> expected{{0, layout[0].start - 1, 0}};
    std::vector<Placed> placed = layoutOf(c.withAreas ? task->layouts()[0] : nullptr);
    u32 k = 0;
    for (const LayoutLine& l : layout) {
      if (l.fs == "extended") {
        if (!c.withAreas) {
          // Without a new table the extended boot record goes along.
          u64 ebr = l.start;
          expected.push_back({ebr, layout[2].start - 1, 0});
        }
        continue;
      }
      s64 shift = 0;
      if (c.withAreas) {
        ASSERT_LT(k, placed.size());
        // The area is as large as its volume, which may end before the
        // partition does.
        EXPECT_EQ(placed[k].sectors, volumeSectors(o.areas, k));
        shift = static_cast<s64>(placed[k].start) - static_cast<s64>(l.start);
      }
      ++k;
      std::vector<std::pair<u64, u64>> ranges =
          c.withAreas ? usedRanges(drive.device(), l.start, l.sectors)
                      : std::vector<std::pair<u64, u64>>{{l.start, l.start + l.sectors - 1}};
      for (const auto& [first, last] : ranges) expected.push_back({first, last, shift});
    }
    // Join touching runs of one shift, as runsFor does.
    std::vector<TargetRun> joined;
    for (const TargetRun& r : expected) {
      if (!joined.empty() && joined.back().last + 1 == r.first && joined.back().shift == r.shift) {
        joined.back().last = r.last;
      } else {
        joined.push_back(r);
      }
    }
    EXPECT_EQ(runsFor(task->copyList(), 0), joined);
  }
}
