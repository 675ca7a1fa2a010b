// Images of a drive written through the write plan by a task on its own
// thread, read back block by block into a disk file and judged there by
// the field's tools (fsck.fat, ntfsfix, e2fsck and the checksum of every
// file): plain and compressed, to one and to two targets, with and without
// the pool; paused and resumed, aborted in the middle; a source with
// unreadable blocks with and without the rescue pass; a target without
// room and a target whose writes fail for a while.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "engine/enginelog.h"
#include "engine/io/pmemslice.h"
#include "imaging/places/fsaccessor.h"
#include "imaging/tests/hostfilesys_testutil.h"
#include "imaging/tests/imagetask_testutil.h"
#include "platform/blockdev/device_registry.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

constexpr const char* kImageName = "disk.img";

// Counts the blocks read from the device it forwards to.
class CountingDev : public BlockDev {
 public:
  explicit CountingDev(Ref<BlockDev> inner) : inner_(std::move(inner)) {}
  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  u32 readDma(u64 b, u32 n, u32 off) override { return counted(inner_->readDma(b, n, off)); }
  u32 read(u64 b, u32 n, void* p) override { return counted(inner_->read(b, n, p)); }
  u32 writeDma(u64, u32, u32) override { return 0; }
  u32 write(u64, u32, const void*) override { return 0; }
  bool setDmaMemory(Ref<PMem> m) override { return inner_->setDmaMemory(std::move(m)); }
  u64 blocksRead() const { return read_.load(); }

 private:
  u32 counted(u32 n) {
    read_.fetch_add(n);
    return n;
  }
  Ref<BlockDev> inner_;
  std::atomic<u64> read_{0};
};

struct LayoutEntry {
  int number;
  u64 start, size;
  std::string fs;
};

class ImageWritePlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    disk_ = dir_->file("acc.img");
    std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                      shellQuote(disk_) + " -s 40M -p fat16:8M -p ntfs:8M -l ext4:8M -l fat12:4M >/dev/null 2>&1";
    ASSERT_EQ(run(cmd), 0) << cmd;
    std::ifstream in(disk_ + ".layout");
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      LayoutEntry e;
      std::string type;
      if (ls >> e.number >> e.start >> e.size >> type >> e.fs && e.fs != "extended") layout_.push_back(e);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override {
    source_ = nullptr;
    drives_.reset();
    DeviceRegistry::reload();
  }

  // The fixture as the registry's drive 0, with options after '#'.
  Ref<BlockDev> source(const std::string& options = "") {
    source_ = nullptr;
    drives_.reset();
    drives_ = std::make_unique<testsupport::ScopedEnv>("VORTALY_DRIVES",
                                                       (disk_ + (options.empty() ? "" : "#" + options)).c_str());
    DeviceRegistry::reload();
    source_ = BlockDev::create(String::create("W32_PHYS_BD0"));
    EXPECT_TRUE(source_);
    return source_;
  }

  struct Target {
    std::string root;
    Ref<imagingtest::HostFileSys> fs;
    Ref<ImageStore> store;
  };
  Target target(const std::string& name) {
    Target t;
    t.root = work_.file(name);
    run("mkdir -p " + shellQuote(t.root));
    t.fs = imagingtest::HostFileSys::create(t.root);
    t.store = ImageStore::create(FileSysFileAccessorFactory::create(t.fs), String::create("imgs"));
    return t;
  }

  Ref<BackupSettings> settings(bool compressed, bool fast, bool rescue = false) {
    Ref<BackupSettings> s = BackupSettings::create();
    s->setName(String::create(kImageName));
    s->setCompression(compressed ? 1 : 0);
    s->setPellow(fast);
    s->setBrisola(rescue);
    s->setCacheSize(0x40000);
    return s;
  }

  // `slice`: the reading side's memory is a slice of a larger buffer, as
  // the imaging functions cut it.
  Ref<imagingtest::AreaImageTask> makeTask(const Ref<BlockDev>& src, const Ref<BackupSettings>& s,
                                          const std::vector<Target>& targets, bool slice = false) {
    auto list = TList<Ref<ImageStore>>::create();
    for (const Target& t : targets) list->append(t.store);
    Ref<PMem> memory = slice ? Ref<PMem>(PMemSlice::create(PMem::create(0x200000), 0x100000, 0x100000)) : PMem::create(0x100000);
    return imagingtest::AreaImageTask::create(src, s, list, memory);
  }

  static void waitFinished(const Ref<CopyTask>& t) {
    for (int i = 0; i < 60000 && !t->isFinished(); ++i) Thd::sleep(2);
    ASSERT_TRUE(t->isFinished());
  }
  static void waitProgress(const Ref<CopyTask>& t) {
    for (int i = 0; i < 60000 && t->sectorsDone() == 0 && !t->isFinished(); ++i) Thd::sleep(1);
  }

  // The image of the target put back into a blank disk file.
  std::string readBack(const Target& t, imagingtest::ImageReadBack* rb, const std::string& name = "back") {
    std::string path = work_.file(name + ".img");
    run("rm -f " + shellQuote(path) + " && truncate -s 40M " + shellQuote(path));
    *rb = imagingtest::readImageInto(t.store, kImageName, path);
    return path;
  }

  // Every partition passes its checker and holds every file; the boot area
  // and the extended boot records are the source's.
  ::testing::AssertionResult judge(const std::string& back) {
    for (const LayoutEntry& e : layout_) {
      std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                        shellQuote(back) + " " + std::to_string(e.start) + " " + std::to_string(e.size) + " " + e.fs +
                        " " + shellQuote(disk_ + ".p" + std::to_string(e.number) + ".sha256") + " 2>&1";
      std::string out;
      if (run(cmd, &out) != 0) return ::testing::AssertionFailure() << "partition " << e.number << ": " << out;
    }
    const u64 first = layout_.front().start;
    if (run("cmp -n " + std::to_string(first * 512) + " " + shellQuote(back) + " " + shellQuote(disk_)) != 0)
      return ::testing::AssertionFailure() << "boot area differs";
    // The extended boot records: the same partition table, logicals included.
    std::string mine, theirs;
    run("sfdisk -d " + shellQuote(back) + " 2>/dev/null | grep -v '^label-id\\|^device\\|^unit\\|^$' | sed 's/^[^:]*://'", &mine);
    run("sfdisk -d " + shellQuote(disk_) + " 2>/dev/null | grep -v '^label-id\\|^device\\|^unit\\|^$' | sed 's/^[^:]*://'", &theirs);
    if (mine != theirs || mine.empty()) return ::testing::AssertionFailure() << "tables differ:\n" << mine << "\n" << theirs;
    return ::testing::AssertionSuccess();
  }

  static testsupport::TempDir* dir_;
  static std::string disk_;
  static std::vector<LayoutEntry> layout_;
  testsupport::TempDir work_;
  std::unique_ptr<testsupport::ScopedEnv> drives_;
  Ref<BlockDev> source_;
};

testsupport::TempDir* ImageWritePlanTest::dir_ = nullptr;
std::string ImageWritePlanTest::disk_;
std::vector<LayoutEntry> ImageWritePlanTest::layout_;

TEST_F(ImageWritePlanTest, ImagesReadBackWhole) {
  struct Case {
    bool compressed;
    u32 targets;
    bool fast;
    bool slice;
  } cases[] = {{false, 1, true, false}, {true, 2, true, true}, {false, 2, false, false}, {true, 1, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.compressed ? "compressed" : "plain") + ", " + std::to_string(c.targets) +
                 " target(s), " + (c.fast ? "pool" : "task thread"));
    std::vector<Target> targets;
    static int serial = 0;
    for (u32 i = 0; i < c.targets; ++i) targets.push_back(target(std::string("t").append(std::to_string(++serial))));
    Ref<imagingtest::AreaImageTask> task = makeTask(source(), settings(c.compressed, c.fast), targets, c.slice);
    task->start();
    waitFinished(task);
    EXPECT_EQ(task->errorCode(), 0);
    EXPECT_EQ(task->readErrors(), 0u);
    EXPECT_EQ(task->sectorsDone(), task->sectorsToCopy());
    // One name per stream, none drawn twice.
    std::set<std::string> names;
    for (auto& n : task->names) names.insert(n->str());
    EXPECT_EQ(names.size(), task->areas.size() * c.targets);
    for (u32 i = 0; i < c.targets; ++i) {
      EXPECT_GT(task->sectorsWritten(i), 0u);
      imagingtest::ImageReadBack rb;
      std::string back = readBack(targets[i], &rb);
      ASSERT_TRUE(rb.opened);
      EXPECT_EQ(rb.streams, task->areas.size());
      EXPECT_EQ(rb.incomplete, 0u);
      EXPECT_EQ(rb.unfinished, 0u);
      EXPECT_TRUE(judge(back));
    }
  }
}

TEST_F(ImageWritePlanTest, OneReadingServesEveryTarget) {
  u64 reads[2] = {};
  for (u32 n : {1u, 2u}) {
    std::vector<Target> targets;
    for (u32 i = 0; i < n; ++i) targets.push_back(target(std::string("one").append(std::to_string(n)).append(std::to_string(i))));
    Ref<CountingDev> counting(new CountingDev(source()));
    Ref<imagingtest::AreaImageTask> task = makeTask(counting, settings(true, true), targets);
    task->start();
    waitFinished(task);
    EXPECT_EQ(task->errorCode(), 0);
    reads[n - 1] = counting->blocksRead();
  }
  EXPECT_GT(reads[0], 0u);
  EXPECT_EQ(reads[0], reads[1]);
}

TEST_F(ImageWritePlanTest, PausedInTheMiddleAndResumed) {
  std::vector<Target> targets{target("a"), target("b")};
  Ref<imagingtest::AreaImageTask> task = makeTask(source("delay=3"), settings(true, true), targets);
  task->start();
  waitProgress(task);
  task->pause();
  EXPECT_FALSE(task->isFinished());
  Thd::sleep(30);
  task->resume();
  waitFinished(task);
  EXPECT_EQ(task->errorCode(), 0);
  for (const Target& t : targets) {
    imagingtest::ImageReadBack rb;
    std::string back = readBack(t, &rb);
    EXPECT_EQ(rb.incomplete, 0u);
    EXPECT_EQ(rb.unfinished, 0u);
    EXPECT_TRUE(judge(back));
  }
}

TEST_F(ImageWritePlanTest, AbortedInTheMiddleReadsAsIncomplete) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    std::vector<Target> targets{target(compressed ? "ac" : "ap"), target(compressed ? "bc" : "bp")};
    Ref<imagingtest::AreaImageTask> task = makeTask(source("delay=3"), settings(compressed, true), targets);
    task->start();
    waitProgress(task);
    task->pause();
    task->abort();
    EXPECT_TRUE(task->isFinished());
    EXPECT_LT(task->sectorsDone(), task->sectorsToCopy());
    EXPECT_EQ(task->errorCode(), 0);
    for (const Target& t : targets) {
      imagingtest::ImageReadBack rb;
      readBack(t, &rb);
      ASSERT_TRUE(rb.opened);
      // The stream being written is recorded incomplete (its bytes may or
      // may not have reached the end marker), and the areas after it are
      // missing.
      EXPECT_GE(rb.incomplete, 1u);
      EXPECT_LT(rb.streams, task->areas.size());
    }
  }
}

TEST_F(ImageWritePlanTest, UnreadableBlocksWithAndWithoutRescue) {
  // The clean image of the drive, for comparison.
  Target clean = target("clean");
  {
    Ref<imagingtest::AreaImageTask> task = makeTask(source(), settings(false, true), {clean});
    task->start();
    waitFinished(task);
  }
  imagingtest::ImageReadBack cleanRb;
  const std::string cleanBack = readBack(clean, &cleanRb, "clean");
  // Blocks in the FAT16 partition's tables and in its data, which are used.
  const u64 p = layout_.front().start;
  const u64 bad1 = p + 8, bad1Last = p + 11, bad2 = p + 700, bad2Last = p + 700;
  const u64 badCount = (bad1Last - bad1 + 1) + (bad2Last - bad2 + 1);
  // What the image must hold: the clean blocks, the unreadable ones as zeros.
  const std::string expected = work_.file("expected.img");
  ASSERT_EQ(run("cp " + shellQuote(cleanBack) + " " + shellQuote(expected) + " && dd if=/dev/zero of=" +
                shellQuote(expected) + " bs=512 seek=" + std::to_string(bad1) + " count=" +
                std::to_string(bad1Last - bad1 + 1) + " conv=notrunc status=none && dd if=/dev/zero of=" +
                shellQuote(expected) + " bs=512 seek=" + std::to_string(bad2) + " count=1 conv=notrunc status=none"),
            0);
  const std::string opts = "bad=" + std::to_string(bad1) + "-" + std::to_string(bad1Last) + "&bad=" + std::to_string(bad2);
  for (bool rescue : {false, true}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(rescue ? "rescue" : "no rescue") + (compressed ? ", compressed" : ", plain"));
      Target t = target(std::string(rescue ? "r" : "n") + (compressed ? "c" : "p"));
      Ref<imagingtest::AreaImageTask> task = makeTask(source(opts), settings(compressed, true, rescue), {t});
      task->start();
      waitFinished(task);
      EXPECT_EQ(task->errorCode(), 0);
      // The blocks stay unreadable; in rescue mode the count is the rescue
      // pass's, in which only they failed again.
      EXPECT_EQ(task->readErrors(), badCount);
      imagingtest::ImageReadBack rb;
      std::string back = readBack(t, &rb);
      EXPECT_EQ(rb.incomplete, 0u);
      EXPECT_EQ(rb.unfinished, 0u);
      EXPECT_EQ(run("cmp " + shellQuote(back) + " " + shellQuote(expected)), 0);
      // The rescued records are listed in the index beside the others.
      ASSERT_EQ(rb.indexEntries.size(), cleanRb.indexEntries.size());
      if (rescue) {
        EXPECT_GT(rb.indexEntries[1], cleanRb.indexEntries[1]);
      }
    }
  }
}

TEST_F(ImageWritePlanTest, TargetWithoutRoomGetsNothing) {
  std::vector<Target> targets{target("roomy"), target("full")};
  targets[1].fs->capacityBytes = (1ull << 20) + (2ull << 20);  // 2 MiB free
  auto capture = testsupport::CaptureStrm::create();
  EngineLog::instance()->setOutput(0, capture);
  Ref<imagingtest::AreaImageTask> task = makeTask(source(), settings(false, true), targets);
  task->start();
  waitFinished(task);
  EngineLog::instance()->setOutput(0, Debug::out());
  EXPECT_EQ(task->errorCode(), ImageError::NoSpace);
  EXPECT_EQ(task->target(0).failureCode.load(), 0);
  EXPECT_NE(capture->text().find("Not enough free space on target(s)"), std::string::npos);
  EXPECT_EQ(task->sectorsWritten(1), 0u);
  EXPECT_NE(run("test -e " + shellQuote(targets[1].root + "/imgs")), 0);  // nothing written there
  imagingtest::ImageReadBack rb;
  EXPECT_TRUE(judge(readBack(targets[0], &rb)));
}

// A place that cannot tell its free space is tried, never refused as one
// without room: the image is written there whole.
TEST_F(ImageWritePlanTest, PlaceThatCannotTellItsFreeSpaceIsWritten) {
  std::vector<Target> targets{target("untold")};
  targets[0].fs->capacityBytes = 0;  // no size known
  ASSERT_EQ(targets[0].store->factory()->freeSpace(), kFreeSpaceUnknown);
  Ref<imagingtest::AreaImageTask> task = makeTask(source(), settings(false, true), targets);
  task->start();
  waitFinished(task);
  EXPECT_EQ(task->errorCode(), 0);
  imagingtest::ImageReadBack rb;
  EXPECT_TRUE(judge(readBack(targets[0], &rb)));
}

TEST_F(ImageWritePlanTest, FailingTargetPausesTheTaskUntilResumed) {
  std::vector<Target> targets{target("good"), target("flaky")};
  Ref<imagingtest::AreaImageTask> task = makeTask(source("delay=5"), settings(true, true), targets);
  task->start();
  waitProgress(task);
  targets[1].fs->failWrites = true;
  for (int i = 0; i < 30000 && task->target(1).failureCode.load() != ImageError::TargetWaiting && !task->isFinished(); ++i)
    Thd::sleep(1);
  ASSERT_EQ(task->errorCode(), ImageError::TargetWaiting);
  EXPECT_FALSE(task->isFinished());
  targets[1].fs->failWrites = false;
  task->resume();
  waitFinished(task);
  EXPECT_EQ(task->errorCode(), 0);
  for (const Target& t : targets) {
    imagingtest::ImageReadBack rb;
    std::string back = readBack(t, &rb);
    EXPECT_EQ(rb.incomplete, 0u);
    EXPECT_EQ(rb.unfinished, 0u);
    EXPECT_TRUE(judge(back));
  }
}

TEST(ImageWritePlanUnits, FreeSpaceIsComparedIn512ByteUnits) {
  struct Case {
    u64 sectors;
    u32 blockSize;
    u64 units;
  } cases[] = {
      {1000000, 512, 1005000},
      {1000000, 4096, 8040000},
      {1, 512, 1},
      {0, 512, 0},
      {kAllOnes64, 4096, kAllOnes64},
      {kAllOnes64 - 100, 512, kAllOnes64},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageWritePlan::requiredFreeUnits(c.sectors, c.blockSize), c.units) << c.sectors;
}

}  // namespace
