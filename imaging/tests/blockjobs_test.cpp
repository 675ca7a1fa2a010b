// The block transfer job over a memory device through offset providers:
// mapped runs, runs that reach past the device, blocks that are not stored
// on the target, failed blocks inside a run and a provider that answers
// nonsense; and the compare job.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "imaging/tasks/blockjobs.h"
#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/partition_testutil.h"

using namespace Orvane14;

namespace {

constexpr u32 kBs = 512;

// Answers a fixed table: from each key on, {delta, count}.
class TableProvider : public OffsetProvider {
 public:
  explicit TableProvider(std::map<u64, OffsetMapping> t) : table_(std::move(t)) {}
  OffsetMapping map(u64 sector) override {
    auto it = table_.upper_bound(sector);
    if (it == table_.begin()) return {0, kAllOnes64};
    --it;
    OffsetMapping m = it->second;
    if (m.count != kAllOnes64 && m.count != 0) m.count -= sector - it->first;
    return m;
  }
  bool save(Ref<OutStrm>) override { return false; }
  bool load(Ref<InStrm>) override { return false; }
  u32 typeTag() override { return 0; }

 private:
  std::map<u64, OffsetMapping> table_;
};

struct Rig {
  Ref<MemBlockDev> mem = MemBlockDev::create(kBs, 100);
  Ref<FaultyBlockDev> dev = FaultyBlockDev::create(mem);
  Ref<PMem> dma = PMem::create(64 * kBs);
  Rig() {
    dev->setDmaMemory(dma);
    for (u64 b = 0; b < 100; ++b) std::memset(mem->bytes() + b * kBs, static_cast<int>(b + 1), kBs);
  }
  u8 memBlock(u64 b) { return mem->bytes()[b * kBs]; }
  u8 dmaBlock(u32 i) { return dma->base()[size_t{i} * kBs]; }
};

TEST(BlockTransferJob, ReadsThroughTheMapping) {
  Rig r;
  // Blocks 0..3 shifted by +10, 4..5 not stored here, 6..7 shifted by -6.
  Ref<OffsetProvider> p(new TableProvider({{0, {10, 4}}, {4, {OffsetProvider::kNotCopied, 2}}, {6, {-6, kAllOnes64}}}));
  std::vector<u8> dst(8 * kBs, 0), src(8 * kBs, 0xEE);
  Ref<BlockTransferJob> job = BlockTransferJob::create(r.dev);
  job->setUpRead(0, 8, 0, p, dst.data(), src.data());
  parttest::CaptureStdOut out;
  job->run();
  job->doneSignal()->wait();
  EXPECT_EQ(job->done(), 6u);
  EXPECT_EQ(job->errors(), 0u);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(r.dmaBlock(i), i + 10 + 1) << i;
  EXPECT_EQ(r.dmaBlock(6), 0 + 1);
  EXPECT_EQ(r.dmaBlock(7), 1 + 1);
  // The blocks not stored came from the second buffer, without a read.
  EXPECT_EQ(dst[4 * kBs], 0xEE);
  EXPECT_EQ(dst[6 * kBs - 1], 0xEE);
  EXPECT_EQ(dst[3 * kBs], 0);
  EXPECT_EQ(out.text(), "");
}

TEST(BlockTransferJob, StopsAtTheDeviceEnd) {
  struct Case {
    const char* what;
    s64 delta;
    u32 count;
    u32 done;
    std::string lines;
  } cases[] = {
      {"ten past the end", 90, 20, 10,
       "Write Failed for block       = A\nWrite Failed for blockoffset = 5A\nWrite Failed for count       = 0\n"},
      {"starts past the end", 100, 4, 0,
       "Write Failed for block       = 0\nWrite Failed for blockoffset = 64\nWrite Failed for count       = 0\n"},
      {"before the start", -1, 4, 0,
       "Write Failed for block       = 0\nWrite Failed for blockoffset = FFFFFFFFFFFFFFFF\nWrite Failed for count       = 0\n"},
      {"inside", 50, 20, 20, ""},
  };
  for (const Case& c : cases) {
    Rig r;
    Ref<BlockTransferJob> job = BlockTransferJob::create(r.dev);
    job->setUpWrite(0, c.count, 0, ShiftOffsetProvider::create(c.delta));
    parttest::CaptureStdOut out;
    job->run();
    job->doneSignal()->wait();
    EXPECT_EQ(job->done(), c.done) << c.what;
    EXPECT_EQ(out.text(), c.lines) << c.what;
    EXPECT_TRUE(job->writing());
  }
}

TEST(BlockTransferJob, FailedBlocksInsideARunAreCountedAndSkipped) {
  Rig r;
  r.dev->failReads(5, 6);
  Ref<BlockTransferJob> job = BlockTransferJob::create(r.dev);
  job->setUpRead(0, 4, 0, nullptr, nullptr, nullptr);
  job->run();
  job->doneSignal()->wait();
  EXPECT_EQ(job->done(), 4u);
  // A run over the failing blocks: the device answers short; the rest of
  // that transfer is counted as errors and passed over.
  job->setUpRead(3, 8, 0, nullptr, nullptr, nullptr);
  parttest::CaptureStdOut out;
  job->run();
  job->doneSignal()->wait();
  EXPECT_EQ(job->done() + job->errors(), 8u);
  EXPECT_GT(job->errors(), 0u);
  EXPECT_EQ(r.dmaBlock(0), 3 + 1);
}

TEST(BlockTransferJob, ANonsenseProviderEndsTheRun) {
  Rig r;
  Ref<OffsetProvider> p(new TableProvider({{0, {0, 0}}}));  // a run of no sectors
  Ref<BlockTransferJob> job = BlockTransferJob::create(r.dev);
  job->setUpRead(0, 4, 0, p, nullptr, nullptr);
  parttest::CaptureStdOut out;
  job->run();
  job->doneSignal()->wait();
  EXPECT_EQ(job->done(), 0u);
  EXPECT_NE(out.text().find("Read Failed for count       = 0"), std::string::npos);
  // A run too long for the transfer memory window is refused whole.
  job->setUpRead(0, 0xFFFFFFu, 0x1000, nullptr, nullptr, nullptr);
  job->run();
  job->doneSignal()->wait();
  EXPECT_EQ(job->done(), 0u);
  EXPECT_FALSE(BlockTransferJob::create(nullptr));
}

TEST(BlockCompareJob, ComparesTwoBuffers) {
  Ref<BlockCompareJob> job = BlockCompareJob::create();
  u8 a[64] = {}, b[64] = {};
  job->setUp(a, b, sizeof a);
  job->run();
  job->doneSignal()->wait();
  EXPECT_TRUE(job->equal());
  EXPECT_EQ(job->matched(), 64u);
  b[63] = 1;
  job->run();
  job->doneSignal()->wait();
  EXPECT_FALSE(job->equal());
  EXPECT_EQ(job->matched(), 0u);
}

}  // namespace
