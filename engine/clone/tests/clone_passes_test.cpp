// The clone task's copy, rescue and verify passes and its post-processing,
// run one at a time on the test's thread over a copy list the test writes:
// shifts and targets of other sizes, read and write errors with and without
// rescue, the error threshold, verification, the transfer buffer, and the
// fix-ups and partition tables of post-processing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/areainfo.h"
#include "engine/enginelog.h"
#include "platform/core/le.h"
#include "engine/clone/multisparsatask.h"
#include "engine/clone/planning_errors.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

constexpr u32 kBs = 512;
// A transfer buffer of 8 KiB: chunks of 4 KiB, eight blocks, so that small
// devices span many chunks and both halves of the buffer are reused.
constexpr u32 kSmallBuffer = 0x1000;
constexpr u32 kChunkBlocks = 8;
constexpr u8 kUntouched = 0xEE;

// Block b of a source: its number in the first eight bytes, then bytes that
// differ from block to block.
void stampBlock(u8* p, u64 b) {
  for (u32 i = 0; i < kBs; ++i) p[i] = static_cast<u8>(b * 31 + i * 7 + 1);
  le::put64(p, b);
}

Ref<MemBlockDev> sourceDisk(u64 blocks) {
  Ref<MemBlockDev> d = MemBlockDev::create(kBs, blocks);
  for (u64 b = 0; b < blocks; ++b) stampBlock(d->bytes() + b * kBs, b);
  return d;
}

Ref<MemBlockDev> targetDisk(u64 blocks) {
  Ref<MemBlockDev> d = MemBlockDev::create(kBs, blocks);
  Mem::fill8(d->bytes(), kUntouched, d->byteCount());
  return d;
}

// What block `tb` of `target` holds: "src N" for source block N, "zeros",
// "untouched", or "other".
std::string blockOf(const Ref<MemBlockDev>& target, u64 tb) {
  const u8* p = target->bytes() + tb * kBs;
  u8 expect[kBs];
  stampBlock(expect, le::get64(p));
  if (std::memcmp(p, expect, kBs) == 0) return "src " + std::to_string(le::get64(p));
  bool zeros = true, untouched = true;
  for (u32 i = 0; i < kBs; ++i) {
    zeros = zeros && p[i] == 0;
    untouched = untouched && p[i] == kUntouched;
  }
  return zeros ? "zeros" : untouched ? "untouched" : "other";
}

std::string src(u64 b) { return "src " + std::to_string(b); }

CopyRun run(u64 first, u64 last, std::vector<s64> shifts = {}) { return CopyRun{first, last, std::move(shifts)}; }

struct Setup {
  u32 bufferBytes = kSmallBuffer;
  bool rescue = false;
  bool verify = false;
  bool overlapped = true;
  u32 threshold = 0;
  Ref<PMem> dma = nullptr;
  Ref<TList<AreaInfo>> areas = nullptr;
};

// The task with its passes in the test's hands: the copy list is the
// test's, and each pass is called directly on the test's thread.
class PassTask : public MultiSparsaTaskImpl {
 public:
  static Ref<PassTask> create(const Ref<BlockDev>& source, const std::vector<Ref<BlockDev>>& targets,
                              const Setup& s, u64 volumeOffset = kAllOnes64) {
    Ref<TList<Ref<Medium>>> media = TList<Ref<Medium>>::create();
    for (const Ref<BlockDev>& t : targets) media->append(Medium::create(t, volumeOffset, nullptr));
    return Ref<PassTask>(new PassTask(Medium::create(source, kAllOnes64, nullptr), media, s));
  }

  void setList(std::vector<CopyRun> runs) {
    copyList_.clear();
    for (CopyRun& r : runs) copyList_.emplace(r.first, r);
    overallSectors_ = copyListSectors(copyList_);
  }
  // The passes wait for a resume while the task is not running.
  bool copy() {
    running_.store(true);
    return copyPass();
  }
  bool rescue() {
    running_.store(true);
    return rescuePass();
  }
  bool verifyNow() {
    running_.store(true);
    return verifyPass();
  }
  void post() { postProcess(); }
  bool pending() { return retryPending(); }
  bool postNeeded() const { return postProcessNeeded_.load(); }
  const CopyList& retries() const { return retryList_; }
  void addWriteErrorsAsPlanning(u32 target, u64 n) { counters_[target].writeErrors.fetch_add(n); }
  void setLayouts(std::vector<Ref<PartMan>> layouts) { targetLayouts_ = std::move(layouts); }
  void addProvider(u32 target, u64 start, Ref<OffsetProvider> p) { providers_[{target, start}] = std::move(p); }
  void setSectorsToCopy(u64 n) { sectorsToCopy_.store(n); }
  Ref<PMem> allocate(u32 size, u32 minimum) { return allocateDmaMemory(size, minimum, kTransferAlignment, true); }

 private:
  PassTask(Ref<Medium> source, Ref<TList<Ref<Medium>>> targets, const Setup& s)
      : MultiSparsaTaskImpl(std::move(source), std::move(targets), s.bufferBytes, s.rescue, s.verify,
                            s.overlapped, s.areas, false, false, s.threshold, 0, false, s.dma) {}
};

// Collects engine-log lines of every level for one test.
class LogCapture {
 public:
  LogCapture() : out_(testsupport::CaptureStrm::create()), level_(EngineLog::instance()->level()) {
    EngineLog::instance()->setOutput(0, out_);
    EngineLog::instance()->setLevel(kLogTrace);
  }
  ~LogCapture() {
    EngineLog::instance()->setLevel(level_);
    EngineLog::instance()->setOutput(0, Debug::out());
  }
  std::string text() const { return out_->text(); }
  size_t count(const std::string& what) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

 private:
  Ref<testsupport::CaptureStrm> out_;
  s32 level_;
};

}  // namespace

// ---- the copy pass ----

// Shifts move runs on each target; a target that does not receive a run is
// not touched by it; a target smaller than a shifted run receives what fits,
// and the rest is no error. Both ways of driving the devices give the same
// result.
TEST(CopyPass, PlacesRunsByShiftOnEveryTarget) {
  for (bool overlapped : {true, false}) {
    SCOPED_TRACE(overlapped ? "overlapped" : "one request at a time");
    Ref<MemBlockDev> source = sourceDisk(64);
    Ref<MemBlockDev> a = targetDisk(64), b = targetDisk(80), c = targetDisk(40);
    Ref<PassTask> task = PassTask::create(source, {a, b, c}, {.overlapped = overlapped});
    task->setList({run(0, 19, {0, 16, kShiftNotCopied}), run(30, 59, {0, 16})});
    ASSERT_TRUE(task->copy());

    for (u64 t = 0; t < 64; ++t) {
      bool listed = t <= 19 || (t >= 30 && t <= 59);
      EXPECT_EQ(blockOf(a, t), listed ? src(t) : "untouched") << t;
    }
    for (u64 t = 0; t < 80; ++t) {
      bool listed = (t >= 16 && t <= 35) || (t >= 46 && t <= 75);
      EXPECT_EQ(blockOf(b, t), listed ? src(t - 16) : "untouched") << t;
    }
    for (u64 t = 0; t < 40; ++t) EXPECT_EQ(blockOf(c, t), t >= 30 ? src(t) : "untouched") << t;

    struct Expect {
      u64 written, position;
    } expect[] = {{50, 60}, {50, 76}, {10, 40}};
    for (u32 i = 0; i < 3; ++i) {
      EXPECT_EQ(task->sectorsWritten(i), expect[i].written) << i;
      EXPECT_EQ(task->targetPosition(i), expect[i].position) << i;
      EXPECT_EQ(task->writeErrors(i), 0u) << i;
    }
    EXPECT_EQ(task->readErrors(), 0u);
    EXPECT_EQ(task->sectorsToCopy(), 50u);
    EXPECT_EQ(task->sectorsDone(), 50u);
    EXPECT_EQ(task->chunkBytes(), kChunkBlocks * kBs);
    EXPECT_TRUE(task->retries().empty());
  }
}

// A shift that would take a target block below 0 is an error for every
// block of the chunk, and nothing is written anywhere in its place.
TEST(CopyPass, AShiftThatWrapsIsAWriteError) {
  Ref<MemBlockDev> source = sourceDisk(32);
  Ref<MemBlockDev> t = targetDisk(32);
  Ref<PassTask> task = PassTask::create(source, {t}, {});
  task->setList({run(0, 7, {-8}), run(16, 23, {-4})});
  ASSERT_TRUE(task->copy());
  EXPECT_EQ(task->writeErrors(0), 8u);
  EXPECT_EQ(task->sectorsWritten(0), 8u);
  for (u64 b = 0; b < 32; ++b) EXPECT_EQ(blockOf(t, b), b >= 12 && b <= 19 ? src(b + 4) : "untouched") << b;
}

// Unreadable source blocks reach the targets as zeros, never as what an
// earlier chunk left in the buffer. Without rescue, a short read is retried
// block by block and only the blocks that still fail count; with rescue, the
// whole chunk counts and is listed, and the rescue pass brings the count
// down to the unreadable blocks.
TEST(CopyPass, UnreadableBlocksAreCountedAndWrittenAsZeros) {
  struct Case {
    u64 badFirst, badLast;
    bool rescue;
    u64 copyReadErrors;
    std::vector<std::pair<u64, u64>> listed;
  } cases[] = {
      // Blocks 16-23 are the third chunk: the half that held blocks 0-7.
      {20, 22, false, 3, {}},
      {20, 22, true, 8, {{16, 23}}},
      {6, 9, false, 4, {}},
      {6, 9, true, 16, {{0, 7}, {8, 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.badFirst) + "-" + std::to_string(c.badLast) + (c.rescue ? " rescue" : ""));
    Ref<FaultyBlockDev> source = FaultyBlockDev::create(sourceDisk(48));
    source->failReads(c.badFirst, c.badLast);
    Ref<MemBlockDev> t = targetDisk(48);
    Ref<PassTask> task = PassTask::create(source, {t}, {.rescue = c.rescue});
    task->setList({run(0, 47)});
    ASSERT_TRUE(task->copy());
    EXPECT_EQ(task->readErrors(), c.copyReadErrors);
    std::vector<std::pair<u64, u64>> listed;
    for (const auto& [first, r] : task->retries()) listed.emplace_back(r.first, r.last);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(task->pending(), !c.listed.empty());

    // Until the rescue pass, everything of a chunk from its first unread
    // block on is zeros.
    auto expectTarget = [&](u64 zerosTo) {
      for (u64 b = 0; b < 48; ++b) {
        bool zeros = b >= c.badFirst && b <= zerosTo;
        EXPECT_EQ(blockOf(t, b), zeros ? "zeros" : src(b)) << b;
      }
    };
    expectTarget(c.rescue ? c.badLast / kChunkBlocks * kChunkBlocks + kChunkBlocks - 1 : c.badLast);
    if (!c.rescue) continue;
    // The rescue pass counts exactly and leaves the progress as it found it.
    ASSERT_TRUE(task->rescue());
    EXPECT_EQ(task->readErrors(), c.badLast - c.badFirst + 1);
    EXPECT_EQ(task->sectorsDone(), 48u);
    EXPECT_EQ(task->sectorsToCopy(), 48u);
    EXPECT_EQ(task->writeErrors(0), 0u);
    expectTarget(c.badLast);
  }
}

// Write errors count exactly the blocks that stay unwritten: a short write
// is retried at once by bisection without rescue, and by the rescue pass
// with it (until then its blocks are provisional and count nothing), so
// that one bad block costs one error and what the target can take still
// reaches it, in the last chunk as in any other.
TEST(CopyPass, ShortWritesAreCountedAndRewritten) {
  struct Case {
    u64 bad;
    bool rescue;
  } cases[] = {{10, false}, {28, false}, {10, true}, {28, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bad) + (c.rescue ? " rescue" : ""));
    Ref<FaultyBlockDev> t = FaultyBlockDev::create(targetDisk(32));
    t->failWrites(c.bad, c.bad);
    Ref<PassTask> task = PassTask::create(sourceDisk(32), {t}, {.rescue = c.rescue, .threshold = 2});
    task->setList({run(0, 31)});
    ASSERT_TRUE(task->copy());
    if (c.rescue) {
      EXPECT_EQ(task->writeErrors(0), 0u);
      ASSERT_TRUE(task->pending());
      ASSERT_TRUE(task->rescue());
    }
    EXPECT_EQ(task->writeErrors(0), 1u);
    EXPECT_FALSE(task->targetFailed(0));
    EXPECT_EQ(task->sectorsWritten(0), 31u);
    u8 buf[kBs];
    for (u64 b = 0; b < 32; ++b) {
      ASSERT_EQ(t->read(b, 1, buf), 1u);
      u8 expect[kBs];
      stampBlock(expect, b);
      if (b == c.bad) Mem::fill8(expect, kUntouched, kBs);
      EXPECT_EQ(std::memcmp(buf, expect, kBs), 0) << b;
    }
  }
}

// At the threshold a target is dropped: the limit is logged once with the
// count that reached it, no further chunk is written to it, and the other
// target is copied to its end.
TEST(CopyPass, ATargetAtTheThresholdIsNoLongerWritten) {
  LogCapture log;
  Ref<MemBlockDev> good = targetDisk(64);
  Ref<FaultyBlockDev> bad = FaultyBlockDev::create(targetDisk(64));
  bad->failWrites(15, 15);  // the second chunk comes back one block short
  Ref<PassTask> task = PassTask::create(sourceDisk(64), {good, bad}, {.threshold = 1});
  task->setList({run(0, 63)});
  ASSERT_TRUE(task->copy());
  EXPECT_EQ(task->writeErrors(1), 1u);
  EXPECT_TRUE(task->targetFailed(1));
  EXPECT_FALSE(task->targetFailed(0));
  EXPECT_EQ(log.count("Reaching write error limit at 1\n"), 1u) << log.text();
  // Two chunk writes and the retry of block 15, nothing after.
  EXPECT_EQ(bad->writeCalls(), 3u);
  for (u64 b = 0; b < 64; ++b) EXPECT_EQ(blockOf(good, b), src(b)) << b;
  EXPECT_EQ(task->sectorsWritten(1), 15u);
}

// Every target failed: the pass ends at once.
TEST(CopyPass, EndsWhenEveryTargetFailed) {
  Ref<FaultyBlockDev> a = FaultyBlockDev::create(targetDisk(64));
  Ref<FaultyBlockDev> b = FaultyBlockDev::create(targetDisk(64));
  a->failWrites(0, 63);
  b->failWrites(0, 63);
  Ref<FaultyBlockDev> source = FaultyBlockDev::create(sourceDisk(64));
  Ref<PassTask> task = PassTask::create(source, {a, b}, {.threshold = 8});
  task->setList({run(0, 63)});
  ASSERT_TRUE(task->copy());
  EXPECT_TRUE(task->targetFailed(0));
  EXPECT_TRUE(task->targetFailed(1));
  EXPECT_EQ(task->sectorsDone(), 8u);
  // The first chunk was written and retried; reads may have run ahead, but
  // no target saw a write after it: each took exactly the calls of a copy
  // of that chunk alone.
  Ref<FaultyBlockDev> alone = FaultyBlockDev::create(targetDisk(64));
  alone->failWrites(0, 63);
  Ref<PassTask> first = PassTask::create(sourceDisk(64), {alone}, {.threshold = 8});
  first->setList({run(0, 7)});
  ASSERT_TRUE(first->copy());
  EXPECT_EQ(a->writeCalls(), alone->writeCalls());
  EXPECT_EQ(b->writeCalls(), alone->writeCalls());
}

// The rescue pass never clears write errors: errors counted before the copy
// (by planning) stay counted, and a target that failed stays failed and is
// not written again. The copy pass's short writes are provisional, so no
// target is judged on them before the rescue pass has tried them again;
// afterwards each counts exactly the blocks that stay unwritten.
TEST(RescuePass, KeepsWriteErrorsAndFailedTargets) {
  Ref<FaultyBlockDev> source = FaultyBlockDev::create(sourceDisk(32));
  source->failReads(20, 20);
  Ref<FaultyBlockDev> keeps = FaultyBlockDev::create(targetDisk(32));
  keeps->failWrites(3, 3);
  Ref<FaultyBlockDev> dead = FaultyBlockDev::create(targetDisk(32));
  dead->failWrites(0, 31);
  Ref<FaultyBlockDev> failed = FaultyBlockDev::create(targetDisk(32));
  Ref<PassTask> task = PassTask::create(source, {keeps, dead, failed}, {.rescue = true, .threshold = 10});
  task->setList({run(0, 31)});
  task->addWriteErrorsAsPlanning(0, 2);
  task->addWriteErrorsAsPlanning(2, 10);
  ASSERT_TRUE(task->copy());
  EXPECT_EQ(task->writeErrors(0), 2u);
  EXPECT_EQ(task->writeErrors(1), 0u);
  EXPECT_FALSE(task->targetFailed(1));
  EXPECT_TRUE(task->targetFailed(2));
  std::vector<u64> listed;
  for (const auto& [first, r] : task->retries()) listed.push_back(first);
  EXPECT_EQ(listed, (std::vector<u64>{0, 8, 16, 24}));

  ASSERT_TRUE(task->rescue());
  EXPECT_EQ(task->writeErrors(0), 3u);   // planning's two and block 3
  EXPECT_EQ(task->writeErrors(1), 32u);  // nothing reached the dead target
  EXPECT_TRUE(task->targetFailed(1));
  EXPECT_EQ(task->writeErrors(2), 10u);
  EXPECT_EQ(failed->writeCalls(), 0u);
  EXPECT_EQ(task->readErrors(), 1u);
  EXPECT_EQ(task->sectorsWritten(0), 31u);
  u8 buf[kBs];
  for (u64 b = 0; b < 32; ++b) {
    ASSERT_EQ(keeps->read(b, 1, buf), 1u);
    u8 expect[kBs];
    stampBlock(expect, b);
    if (b == 20) Mem::fill8(expect, 0, kBs);
    if (b == 3) Mem::fill8(expect, kUntouched, kBs);
    EXPECT_EQ(std::memcmp(buf, expect, kBs), 0) << b;
  }
}

// A flaky source: block 17 is read in the copy pass, but its chunk is
// listed because block 20 fails; in the rescue pass 17 fails and 20 reads.
// The target keeps 17 as the copy pass wrote it (a failed re-read never
// overwrites good data with zeros) and gets 20 from the rescue pass.
TEST(RescuePass, AFailedReReadLeavesWhatTheCopyPassWrote) {
  Ref<FaultyBlockDev> source = FaultyBlockDev::create(sourceDisk(32));
  source->failReads(20, 20);
  Ref<MemBlockDev> target = targetDisk(32);
  Ref<PassTask> task = PassTask::create(source, {target}, {.rescue = true});
  task->setList({run(0, 31)});
  ASSERT_TRUE(task->copy());
  source->heal();
  source->failReads(17, 17);
  ASSERT_TRUE(task->rescue());
  EXPECT_EQ(task->readErrors(), 1u);
  EXPECT_EQ(task->writeErrors(0), 0u);
  u8 buf[kBs], expect[kBs];
  for (u64 b = 16; b < 24; ++b) {
    ASSERT_EQ(target->read(b, 1, buf), 1u);
    stampBlock(expect, b);
    EXPECT_EQ(std::memcmp(buf, expect, kBs), 0) << b;
  }
}

// A larger copy moves many chunks per transfer; a transfer that comes back
// short is settled chunk by chunk as if each chunk had been moved alone:
// the same counts, the same rescue list, the same blocks on the target,
// whether the failure sits at the start, inside or at the end of a
// transfer, and the chunks after it in the same transfer still arrive.
TEST(CopyPass, ManyChunksPerTransferCountAsChunks) {
  constexpr u64 kBlocks = 4096;
  struct Case {
    const char* what;
    u64 bad;
    u64 count;
    bool write;
    bool rescue;
  } cases[] = {
      {"read, start of a transfer", 512, 1, false, false},
      {"read, inside", 700, 3, false, false},
      {"read, across chunks, rescue", 1021, 6, false, true},
      {"read, last block, rescue", 4095, 1, false, true},
      {"write, inside", 1500, 2, true, false},
      {"write, across chunks, rescue", 2045, 5, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<FaultyBlockDev> source = FaultyBlockDev::create(sourceDisk(kBlocks));
    Ref<MemBlockDev> mem = targetDisk(kBlocks);
    Ref<FaultyBlockDev> t = FaultyBlockDev::create(mem);
    const u64 last = c.bad + c.count - 1;
    if (c.write) {
      t->failWrites(c.bad, last);
    } else {
      source->failReads(c.bad, last);
    }
    Ref<PassTask> task = PassTask::create(source, {t}, {.rescue = c.rescue, .verify = true});
    task->setList({run(0, kBlocks - 1)});
    ASSERT_TRUE(task->copy());
    EXPECT_EQ(task->chunkBytes(), kChunkBlocks * kBs);
    const u64 firstChunk = c.bad / kChunkBlocks, lastChunk = last / kChunkBlocks;
    std::vector<std::pair<u64, u64>> listed, expected;
    for (const auto& [first, r] : task->retries()) listed.emplace_back(r.first, r.last);
    if (c.rescue) {
      for (u64 k = firstChunk; k <= lastChunk; ++k) expected.emplace_back(k * kChunkBlocks, k * kChunkBlocks + 7);
    }
    EXPECT_EQ(listed, expected);
    const u64 chunkBlocksHit = (lastChunk - firstChunk + 1) * kChunkBlocks;
    EXPECT_EQ(task->readErrors(), c.write ? 0 : c.rescue ? chunkBlocksHit : c.count);
    if (c.rescue) {
      ASSERT_TRUE(task->rescue());
    }
    EXPECT_EQ(task->readErrors(), c.write ? 0 : c.count);
    EXPECT_EQ(task->writeErrors(0), c.write ? c.count : 0);
    EXPECT_EQ(task->sectorsWritten(0), c.write ? kBlocks - c.count : kBlocks);
    EXPECT_EQ(task->sectorsDone(), kBlocks);
    for (u64 b = 0; b < kBlocks; ++b) {
      const bool hit = b >= c.bad && b <= last;
      ASSERT_EQ(blockOf(mem, b), !hit ? src(b) : c.write ? "untouched" : "zeros") << b;
    }
    // The verify pass over the same transfers finds exactly those blocks.
    source->heal();
    t->heal();
    ASSERT_TRUE(task->verifyNow());
    EXPECT_EQ(task->verifyErrors(0), c.count);
    EXPECT_EQ(task->verifyReadErrors(0), 0u);
    EXPECT_EQ(task->sectorsDone(), kBlocks);
  }
}

// ---- the verify pass ----

// Differences are counted per block; a target block that cannot be read is
// one verify read error, and the rest of its short read is read again and
// compared; a source block that cannot be read is a read error and
// is never compared; a target that does not receive a run is not read for
// it; a target smaller than a run is compared up to its end.
TEST(VerifyPass, CountsDifferencesAndReadFailures) {
  for (bool overlapped : {true, false}) {
    SCOPED_TRACE(overlapped ? "overlapped" : "one request at a time");
    Ref<FaultyBlockDev> source = FaultyBlockDev::create(sourceDisk(64));
    Ref<MemBlockDev> a = targetDisk(64);
    Ref<FaultyBlockDev> b = FaultyBlockDev::create(targetDisk(60));
    Ref<PassTask> task = PassTask::create(source, {a, b}, {.verify = true, .overlapped = overlapped});
    task->setList({run(0, 39), run(40, 47, {0, kShiftNotCopied}), run(48, 63)});
    ASSERT_TRUE(task->copy());
    ASSERT_TRUE(task->verifyNow());
    for (u32 i = 0; i < 2; ++i) EXPECT_EQ(task->verifyErrors(i), 0u) << i;

    a->bytes()[5 * kBs + 100] ^= 1;
    a->bytes()[37 * kBs] ^= 1;
    a->bytes()[12 * kBs + 9] ^= 1;  // unreadable at the source below: not compared
    source->failReads(12, 12);
    b->failReads(24, 24);           // the chunk 24-31 comes back short: 24 only cannot be read
    u8 junk[kBs];
    Mem::fill8(junk, 0x5A, kBs);
    ASSERT_EQ(b->write(44, 1, junk), 1u);  // not received, not read
    ASSERT_EQ(b->write(30, 1, junk), 1u);  // in the short chunk, read again: differs
    ASSERT_EQ(b->write(50, 1, junk), 1u);  // differs
    ASSERT_TRUE(task->verifyNow());
    EXPECT_EQ(task->readErrors(), 1u);
    EXPECT_EQ(task->verifyErrors(0), 2u);
    EXPECT_EQ(task->verifyReadErrors(0), 0u);
    EXPECT_EQ(task->verifyReadErrors(1), 1u);
    EXPECT_EQ(task->verifyErrors(1), 3u);  // block 24 unreadable, 30 and 50 differ
    EXPECT_EQ(task->sectorsDone(), 64u);
  }
}

// Targets share one verify buffer of at most 3 MiB, but each still gets
// halves of at least one alignment unit however many targets there are.
TEST(VerifyPass, ManyTargetsStillGetWholeChunks) {
  const u32 targets = 384;  // 2 x 385 halves of 3 MiB would be under 4 KiB each
  Ref<MemBlockDev> source = sourceDisk(16);
  std::vector<Ref<BlockDev>> devs;
  for (u32 i = 0; i < targets; ++i) {
    Ref<MemBlockDev> t = MemBlockDev::create(kBs, 16);
    std::memcpy(t->bytes(), source->bytes(), t->byteCount());
    devs.push_back(t);
  }
  Ref<PassTask> task = PassTask::create(source, devs, {.bufferBytes = 0x80000, .verify = true});
  task->setList({run(0, 15)});
  ASSERT_TRUE(task->verifyNow());
  EXPECT_EQ(task->chunkBytes(), 0x1000u);
  EXPECT_EQ(task->totalVerifyErrors(), 0u);
  EXPECT_EQ(task->sectorsDone(), 16u);
}

// ---- the transfer buffer ----

TEST(TransferBuffer, ShrinksUntilAnAllocationSucceeds) {
  struct Case {
    const char* limit;
    bool copies;
    u32 chunkBytes;
  } cases[] = {
      {nullptr, true, 0x80000},
      {"0x3000", true, 0x1000},  // 12 KiB: halves of 6 KiB, cut to 4 KiB
      {"0x2000", true, 0x1000},
      {"0x1000", false, 0},      // below two alignment units: no buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "no limit");
    testsupport::ScopedEnv env("VORTALY_PMEM_LIMIT", c.limit);
    Ref<MemBlockDev> t = targetDisk(32);
    Ref<PassTask> task = PassTask::create(sourceDisk(32), {t}, {.bufferBytes = 0x80000});
    task->setList({run(0, 31)});
    EXPECT_EQ(task->copy(), c.copies);
    EXPECT_EQ(task->errorCode(), c.copies ? 0 : kCloneErrorPassCannotRun);
    EXPECT_EQ(task->chunkBytes(), c.chunkBytes);
    for (u64 b = 0; b < 32; ++b) EXPECT_EQ(blockOf(t, b), c.copies ? src(b) : "untouched") << b;
  }
}

TEST(TransferBuffer, TheCreatorsBufferIsUsedAsGiven) {
  Ref<PMem> mine = PMem::create(0x6000);
  Ref<MemBlockDev> t = targetDisk(32);
  Ref<PassTask> task = PassTask::create(sourceDisk(32), {t}, {.bufferBytes = 0x80000, .dma = mine});
  EXPECT_TRUE(task->allocate(0x100000, 0x2000) == mine);
  task->setList({run(0, 31)});
  ASSERT_TRUE(task->copy());
  EXPECT_EQ(task->chunkBytes(), 0x3000u);
  for (u64 b = 0; b < 32; ++b) EXPECT_EQ(blockOf(t, b), src(b)) << b;
}

// ---- post-processing ----

namespace {

// A provider whose fix-up the test scripts: it records where it was called
// and reports progress through the sink it is given.
class ScriptedFixup : public OffsetProvider, public TargetFixup {
 public:
  static Ref<ScriptedFixup> create(bool answer) { return Ref<ScriptedFixup>(new ScriptedFixup(answer)); }
  bool save(Ref<OutStrm>) override { return true; }
  bool load(Ref<InStrm>) override { return true; }
  u32 typeTag() override { return kTagShiftProvider; }
  OffsetMapping map(u64) override { return {0, kAllOnes64}; }
  bool fixupTarget(Ref<BlockDev> target, Ref<ProgressSink> progress) override {
    ++calls;
    windowBlocks = target ? target->blockCount() : 0;
    if (progress) {
      totalBefore = progress->total();
      progress->setTotal(100);
      progress->setDone(40);
      totalSeen = progress->total();
      doneSeen = progress->done();
    }
    return answer_;
  }

  std::atomic<u32> calls{0};
  std::atomic<u64> windowBlocks{0};
  std::atomic<u32> totalSeen{0}, doneSeen{0}, totalBefore{0};

 private:
  explicit ScriptedFixup(bool answer) : answer_(answer) {}
  bool answer_;
};

// A drive of 4096 blocks with one partition of 2048 blocks at 1024, laid
// out by the partition layout service.
Ref<PartMan> onePartition(const Ref<BlockDev>& drive) {
  Ref<PartMan> layout = PartMan::create(drive, 1024, 63, 255);
  EXPECT_TRUE(layout);
  if (layout) {
    EXPECT_TRUE(layout->addPartition(2048, 0x83, true, true));
  }
  return layout;
}

Ref<TList<AreaInfo>> oneArea(u64 targetSize) {
  Ref<TList<AreaInfo>> areas = TList<AreaInfo>::create();
  AreaInfo a;
  a.currentSize = 2048;
  a.targetSizes.append(targetSize);
  areas->append(a);
  return areas;
}

}  // namespace

// Tables are written before any target is fixed up; a fix-up that fails, a
// table that cannot be written are logged and counted on their target,
// which then is not processed further; a target at the threshold gets no
// thread; the others are fixed up with their progress shown in the task.
TEST(PostProcess, CountsFailuresPerTargetAndSkipsFailedTargets) {
  LogCapture log;
  Ref<MemBlockDev> fine = MemBlockDev::create(kBs, 4096);
  Ref<MemBlockDev> fixupFails = MemBlockDev::create(kBs, 4096);
  Ref<FaultyBlockDev> tableFails = FaultyBlockDev::create(MemBlockDev::create(kBs, 4096));
  tableFails->failWrites(0, 0);
  Ref<MemBlockDev> failed = MemBlockDev::create(kBs, 4096);
  std::vector<Ref<BlockDev>> drives = {fine, fixupFails, tableFails, failed};
  Ref<PassTask> task = PassTask::create(sourceDisk(16), drives, {.threshold = 5, .areas = oneArea(2048)});
  std::vector<Ref<PartMan>> layouts;
  std::vector<Ref<ScriptedFixup>> fixups;
  for (u32 i = 0; i < drives.size(); ++i) {
    layouts.push_back(onePartition(drives[i]));
    fixups.push_back(ScriptedFixup::create(i != 1));
    task->addProvider(i, 1024, fixups.back());
  }
  task->setLayouts(layouts);
  task->addWriteErrorsAsPlanning(3, 5);
  task->post();

  EXPECT_EQ(fixups[0]->calls, 1u);
  EXPECT_EQ(fixups[0]->windowBlocks, 2048u);
  EXPECT_EQ(fixups[0]->totalSeen, 100u);
  EXPECT_EQ(fixups[0]->doneSeen, 40u);
  EXPECT_EQ(fixups[1]->calls, 1u);
  EXPECT_EQ(fixups[2]->calls, 0u);
  EXPECT_EQ(fixups[3]->calls, 0u);
  EXPECT_EQ(task->writeErrors(0), 0u);
  EXPECT_EQ(task->writeErrors(1), 1u);
  EXPECT_EQ(task->writeErrors(2), 1u);
  EXPECT_EQ(task->writeErrors(3), 5u);
  EXPECT_EQ(log.count("committing partmgr\n"), 4u);
  EXPECT_EQ(log.count("waiting for finish on "), 2u);
  EXPECT_EQ(log.count("Fix-up failed on target 1"), 1u);
  EXPECT_EQ(log.count("could not be written on target 2"), 1u);
  // The table of the failed target was committed all the same.
  u8 mbr[kBs];
  ASSERT_EQ(failed->read(0, 1, mbr), 1u);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
}

TEST(PostProcess, NothingHappensWithoutAreasOrProviders) {
  LogCapture log;
  Ref<MemBlockDev> t = MemBlockDev::create(kBs, 4096);
  Ref<PassTask> task = PassTask::create(sourceDisk(16), {t}, {});
  task->setLayouts({onePartition(t)});
  task->post();
  EXPECT_EQ(log.count("Postprocessing...\n"), 1u);
  EXPECT_EQ(log.count("committing partmgr"), 0u);
  u8 mbr[kBs];
  ASSERT_EQ(t->read(0, 1, mbr), 1u);
  EXPECT_EQ(mbr[510], 0);
}

// A drive of 4096 blocks whose table holds one partition, blocks 1000 to
// the end: a volume target opens only where a partition starts.
Ref<MemBlockDev> driveWithVolumeAt1000() {
  Ref<MemBlockDev> drive = MemBlockDev::create(kBs, 4096);
  u8* mbr = drive->bytes();
  mbr[446 + 4] = 0x83;
  le::put32(mbr + 446 + 8, 1000);
  le::put32(mbr + 446 + 12, 3096);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return drive;
}

// A volume target is fixed up over the whole volume; post-processing is
// asked for exactly when there is an area list or a provider.
TEST(PostProcess, AVolumeTargetIsFixedUpOverTheVolume) {
  Ref<MemBlockDev> drive = driveWithVolumeAt1000();
  Ref<PassTask> task = PassTask::create(sourceDisk(16), {drive}, {}, 1000);
  Ref<ScriptedFixup> fixup = ScriptedFixup::create(true);
  task->addProvider(0, 0, fixup);
  task->setList({run(0, 15)});
  ASSERT_TRUE(task->copy());
  EXPECT_TRUE(task->postNeeded());
  task->post();
  EXPECT_EQ(fixup->calls, 1u);
  EXPECT_EQ(fixup->windowBlocks, 3096u);
  EXPECT_EQ(task->writeErrors(0), 0u);

  Ref<PassTask> plain = PassTask::create(sourceDisk(16), {drive}, {});
  plain->setList({run(0, 15)});
  ASSERT_TRUE(plain->copy());
  EXPECT_FALSE(plain->postNeeded());
}

// The sink's 32-bit view of the task's 64-bit counters: a count that does
// not fit is all ones; what a fix-up sets is the task's progress.
TEST(PostProcess, ProgressSinkShowsLargeCountsAsAllOnes) {
  for (u64 before : {u64{77}, u64{0xFFFFFFFF}, u64{0x100000005}, kAllOnes64}) {
    SCOPED_TRACE(before);
    Ref<PassTask> task = PassTask::create(sourceDisk(16), {driveWithVolumeAt1000()}, {}, 1000);
    Ref<ScriptedFixup> fixup = ScriptedFixup::create(true);
    task->addProvider(0, 0, fixup);
    task->setSectorsToCopy(before);
    task->post();
    EXPECT_EQ(fixup->totalBefore, before == 77 ? 77u : kAllOnes32);
    EXPECT_EQ(task->sectorsToCopy(), 100u);
    EXPECT_EQ(task->sectorsDone(), 40u);
  }
}
