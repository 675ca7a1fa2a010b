// Verification of written images, LevelDB style: a drive (boot area, a
// FAT16 partition, an extended boot record and a FAT12 logical partition)
// is imaged onto two targets through the write plan, then one target's
// image is damaged in one way per case and verified, plainly and in fast
// mode (streams read and compared on a pool). The damaged target's counts
// are the blocks it got wrong or lacks; the other target stays clean.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "imaging/places/fsaccessor.h"
#include "imaging/tasks/streamverifier.h"
#include "imaging/tests/hostfilesys_testutil.h"
#include "imaging/tests/imagetask_testutil.h"
#include "platform/blockdev/host_blockdev.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

constexpr const char* kName = "disk.img";
constexpr u32 kBootArea = 0, kFat16 = 1, kEbr = 2, kFat12 = 3;

// The source drive, with one block that can be made unreadable after the
// image was written.
class FlakyDev : public DescribedByBlockDev {
 public:
  static Ref<FlakyDev> create(Ref<BlockDev> inner) { return Ref<FlakyDev>(new FlakyDev(std::move(inner))); }
  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  u32 read(u64 b, u32 n, void* buf) override {
    const u64 bad = badBlock.load();
    if (bad != kAllOnes64 && b <= bad && bad - b < n) return inner_->read(b, static_cast<u32>(bad - b), buf);
    return inner_->read(b, n, buf);
  }
  u32 write(u64, u32, const void*) override { return 0; }
  u32 readDma(u64 b, u32 n, u32 offset) override {
    if (!memory_ || u64{offset} + u64{n} * blockSize() > memory_->size()) return 0;
    return read(b, n, memory_->addr(offset));
  }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Ref<PMem> m) override {
    memory_ = std::move(m);
    return true;
  }
  std::atomic<u64> badBlock{kAllOnes64};

 private:
  explicit FlakyDev(Ref<BlockDev> inner) : DescribedByBlockDev(inner), inner_(std::move(inner)) {}
  Ref<BlockDev> inner_;
  Ref<PMem> memory_;
};

// Writes the image, lets the test damage it, then verifies: all on the
// task's worker, where the pause points of both passes belong.
class WriteThenVerifyTask : public imagingtest::AreaImageTask {
 public:
  static Ref<WriteThenVerifyTask> create(Ref<BlockDev> source, Ref<BackupSettings> settings,
                                         Ref<TList<Ref<ImageStore>>> targets) {
    return Ref<WriteThenVerifyTask>(new WriteThenVerifyTask(source, settings, targets));
  }
  u32 run() override {
    writePass();
    setState(ImageTaskState::Verifying);
    if (betweenPasses && betweenPasses()) {
      setSectorsDone(0);
      Ref<StreamVerifier> verifier =
          StreamVerifier::create(Ref<ImageCopyTaskBase>(this), settings_, source_, PMem::create(0x100000), targets_);
      if (verifier) {
        for (const ImageArea& a : areas) verifier->verifyArea(a);
        verified = true;
        verifiedOk = verifier->ok();
        verifiedStreams = verifier->streamCount();
      }
    }
    setState(ImageTaskState::Done);
    return 0;
  }
  std::function<bool()> betweenPasses;
  bool verified = false, verifiedOk = false;
  u32 verifiedStreams = 0;

 private:
  WriteThenVerifyTask(Ref<BlockDev> source, Ref<BackupSettings> settings, Ref<TList<Ref<ImageStore>>> targets)
      : AreaImageTask(std::move(source), std::move(settings), std::move(targets), PMem::create(0x100000)) {}
};

enum class Damage { None, FlipByte, CutTail, RemoveDataFile, SourceBlockUnreadable };

struct Case {
  const char* name;
  Damage damage;
  bool fast;
};

class StreamVerification : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    disk_ = dir_->file("src.img");
    const std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                            shellQuote(disk_) + " -s 24M -p fat16:10M -l fat12:6M >/dev/null 2>&1";
    ASSERT_EQ(run(cmd), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testsupport::TempDir* dir_;
  static std::string disk_;
};
testsupport::TempDir* StreamVerification::dir_ = nullptr;
std::string StreamVerification::disk_;

u64 usedBlocks(const ImageArea& a, u64 from = 0) {
  u64 n = 0;
  BlockArea r;
  a.usedAreas->reset(a.type == kImageAreaPartition);
  while (a.usedAreas->next(&r)) {
    if (r.last < from) continue;
    n += r.last - std::max(r.first, from) + 1;
  }
  return n;
}

// The blocks a stream's data file still yields, read by an independent
// reader.
u64 deliveredBlocks(const std::string& path) {
  Ref<StreamBlockCache> cache = StreamBlockCache::create(0x10000, 512);
  Ref<BlockStreamReader> reader = BlockStreamReader::create(cache);
  const std::string bytes = testsupport::readFile(path);
  u64 n = 0;
  Ref<InMemBuffer> in = InMemBuffer::create(bytes.data(), static_cast<u32>(bytes.size()));
  for (;;) {
    reader->push(in);
    u8* data;
    u64 first;
    u32 count;
    bool any = false;
    while (cache->nextRun(&data, &first, &count)) {
      n += count;
      any = true;
    }
    cache->reset();
    if (!any) break;
  }
  return n;
}

TEST_P(StreamVerification, DamageIsCountedPerBlock) {
  const Case c = GetParam();
  testsupport::TempDir work;
  Ref<FlakyDev> source = FlakyDev::create(HostBlockDev::create(HostMedium{disk_, {}, 0, kAllOnes64, {}}));
  Ref<BackupSettings> s = BackupSettings::create();
  s->setName(String::create(kName));
  s->setCompression(1);
  s->setCacheSize(0x40000);
  s->setPellow(c.fast);
  auto stores = TList<Ref<ImageStore>>::create();
  const std::string roots[2] = {work.file("t0"), work.file("t1")};
  for (int i = 0; i < 2; ++i) {
    run("mkdir -p " + shellQuote(roots[i]));
    stores->append(ImageStore::create(FileSysFileAccessorFactory::create(imagingtest::HostFileSys::create(roots[i])),
                                      String::create("imgs")));
  }
  Ref<WriteThenVerifyTask> task = WriteThenVerifyTask::create(source, s, stores);
  u64 want = 0;  // verify errors of target 0
  bool wantOk = true;
  u64 fat16Used = 0;
  // The hook holds the task by reference only: no cycle keeps it alive.
  task->betweenPasses = [&]() -> bool {
    EXPECT_EQ(task->areas.size(), 4u);
    EXPECT_EQ(task->names.size(), 8u);  // one stream per area and target
    EXPECT_EQ(task->totalWriteErrors(), 0u);
    if (task->areas.size() != 4 || task->names.size() != 8 || task->totalWriteErrors() != 0) return false;
    // Stream names go target by target within an area: area k, target 0 is
    // names[2k].
    std::string damaged = roots[0];
    damaged.append("/imgs/").append(kName).append("/").append(task->names[2 * kFat16]->str());
    fat16Used = usedBlocks(task->areas[kFat16]);
    switch (c.damage) {
      case Damage::None:
        break;
      case Damage::FlipByte: {
        // A byte in the middle of the data: inside a compressed record.
        const std::string bytes = testsupport::readFile(damaged);
        EXPECT_GT(bytes.size(), 4096u);
        EXPECT_EQ(run("printf '\\x5a' | dd of=" + shellQuote(damaged) + " bs=1 seek=" +
                      std::to_string(bytes.size() / 2) + " conv=notrunc status=none"),
                  0);
        want = kAllOnes64;  // checked below: some, at most the area's blocks
        wantOk = false;
        break;
      }
      case Damage::CutTail: {
        const std::string bytes = testsupport::readFile(damaged);
        EXPECT_TRUE(testsupport::writeFile(damaged, bytes.substr(0, bytes.size() / 3)));
        want = fat16Used - deliveredBlocks(damaged);
        EXPECT_GT(want, 0u);
        wantOk = false;
        break;
      }
      case Damage::RemoveDataFile:
        EXPECT_EQ(run("rm " + shellQuote(damaged)), 0);
        want = fat16Used;
        wantOk = false;
        break;
      case Damage::SourceBlockUnreadable:
        // The FAT16 partition's boot sector, which is always stored.
        source->badBlock = task->areas[kFat16].first;
        break;
    }
    return true;
  };
  task->start();
  for (int i = 0; i < 60000 && !task->isFinished(); ++i) Thd::sleep(2);
  ASSERT_TRUE(task->isFinished());
  task->abort();  // the worker has ended
  ASSERT_TRUE(task->verified);
  EXPECT_EQ(task->verifiedOk, wantOk) << c.name;
  // A failed area stops the verification of the later ones.
  EXPECT_EQ(task->verifiedStreams, wantOk ? 4u : 2u) << c.name;
  if (c.damage == Damage::SourceBlockUnreadable) {
    EXPECT_EQ(task->readErrors(), 1u);
    EXPECT_EQ(task->verifyErrors(0), 1u);
    EXPECT_EQ(task->verifyErrors(1), 1u);
    EXPECT_EQ(task->verifyReadErrors(0), 0u);
  } else if (want == kAllOnes64) {
    // The blocks of the damaged record on: some differ, the rest the
    // stream no longer holds.
    EXPECT_GT(task->verifyErrors(0), 0u) << c.name;
    EXPECT_LE(task->verifyErrors(0), fat16Used) << c.name;
    EXPECT_EQ(task->readErrors(), 0u);
    std::cout << "[          ] " << c.name << ": " << task->verifyErrors(0) << " bad blocks of " << fat16Used
              << ", " << task->verifyReadErrors(0) << " of them lacking\n";
  } else {
    EXPECT_EQ(task->verifyErrors(0), want) << c.name;
    EXPECT_EQ(task->verifyReadErrors(0), want) << c.name;  // blocks the stream lacks
    EXPECT_EQ(task->readErrors(), 0u);
  }
  if (c.damage != Damage::SourceBlockUnreadable) {
    EXPECT_EQ(task->verifyErrors(1), 0u) << c.name << ": the other target is clean";
    EXPECT_EQ(task->verifyReadErrors(1), 0u) << c.name;
  }
  // Every block of the verified areas was counted as done.
  u64 done = 0;
  for (u32 k = 0; k < task->verifiedStreams; ++k) done += usedBlocks(task->areas[k]);
  EXPECT_EQ(task->sectorsDone(), done);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamVerification,
    ::testing::Values(Case{"clean", Damage::None, false}, Case{"clean_fast", Damage::None, true},
                      Case{"flipped_byte", Damage::FlipByte, false}, Case{"flipped_byte_fast", Damage::FlipByte, true},
                      Case{"cut_tail", Damage::CutTail, false}, Case{"removed_data_file", Damage::RemoveDataFile, false},
                      Case{"unreadable_source_block", Damage::SourceBlockUnreadable, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
