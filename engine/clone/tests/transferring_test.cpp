// The transfer ring that the copy, verify and restore loops share, over a
// ledger that records what it is told: how a transfer is settled, the
// order of the throttle and the wait point at the end of a slice, and when
// a slice is free again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/clone/transferring.h"

using namespace Orvane14;

namespace {

// Turns each ledger call into one line of text in a shared list, so that a test compares counts
// and call order in one go. takes() adds no line, so asking it leaves the expected list unchanged.
class RecordingLedger final : public TransferLedger {
 public:
  bool waitPoint() override {
    calls.push_back("wait");
    return running;
  }
  void throttle() override { calls.push_back("throttle"); }
  bool takes(u32 target) override { return target != failedTarget; }
  void wrote(u32 target, u64 blocks, u64 position) override {
    calls.push_back("wrote " + std::to_string(target) + " " + std::to_string(blocks) + " to " +
                    std::to_string(position));
  }
  void unwritten(u32 target, u64 blocks) override {
    calls.push_back("unwritten " + std::to_string(target) + " " + std::to_string(blocks));
  }
  void unread(u64 blocks) override { calls.push_back("unread " + std::to_string(blocks)); }
  void unreadBack(u32 target, u64 blocks) override {
    calls.push_back("unreadBack " + std::to_string(target) + " " + std::to_string(blocks));
  }
  void differ(u32 target, u64 blocks) override {
    calls.push_back("differ " + std::to_string(target) + " " + std::to_string(blocks));
  }
  void advance(u64 blocks) override { calls.push_back("advance " + std::to_string(blocks)); }

  std::vector<std::string> calls;
  bool running = true;
  // Matches no target index used here, so every target takes transfers until a test names one.
  u32 failedTarget = kAllOnes32;
};

class CountingJob final : public Exec {
 public:
  u32 run() override {
    ++runs;
    // Posted after the count is raised, so whoever wakes on it sees the run counted.
    done->post();
    return 0;
  }
  u32 runs = 0;
  Ref<Sem> done = Sem::create(0);
};

}  // namespace

TEST(TransferRing, ATransferIsSettledAsWrittenAndUnwrittenBlocks) {
  struct Case {
    const char* name;
    u32 asked, moved, skipped;
    std::vector<std::string> want;
  };
  // The position moves on by the moved blocks alone. In the last row 2 of 8 blocks are moved and 3
  // skipped: the target stands at 100 + 2 = 102, and 8 - (2 + 3) = 3 blocks are unwritten.
  const Case cases[] = {
      {"whole", 8, 8, 0, {"wrote 1 8 to 108"}},
      {"short", 8, 3, 0, {"wrote 1 3 to 103", "unwritten 1 5"}},
      {"nothing moved", 8, 0, 0, {"wrote 1 0 to 100", "unwritten 1 8"}},
      {"the rest not stored there", 8, 5, 3, {"wrote 1 5 to 105"}},
      {"short beside skipped blocks", 8, 2, 3, {"wrote 1 2 to 102", "unwritten 1 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLedger ledger;
    TransferRing ring(2, 2, ledger);
    ring.settleWrite(1, 100, c.asked, c.moved, c.skipped);
    EXPECT_EQ(ledger.calls, c.want);
  }
}

// The ring itself drops zero counts of failed or differing blocks before they reach the ledger. A
// write of zero blocks is still passed on, as the "nothing moved" row above expects.
TEST(TransferRing, NothingIsCountedForNoBlocks) {
  RecordingLedger ledger;
  TransferRing ring(2, 1, ledger);
  ring.unwritten(0, 0);
  ring.unread(0);
  ring.unreadBack(0, 0);
  ring.differ(0, 0);
  EXPECT_TRUE(ledger.calls.empty());
  ring.unread(4);
  ring.unreadBack(0, 2);
  ring.differ(0, 1);
  ring.advance(7);
  EXPECT_EQ(ledger.calls, (std::vector<std::string>{"unread 4", "unreadBack 0 2", "differ 0 1", "advance 7"}));
}

TEST(TransferRing, TheEndOfASliceThrottlesAndThenWaits) {
  RecordingLedger ledger;
  TransferRing ring(2, 1, ledger);
  EXPECT_TRUE(ring.endSlice());
  ledger.running = false;
  // A cancelled task still goes through the throttle first; only the wait point decides the
  // result.
  EXPECT_FALSE(ring.endSlice());
  EXPECT_EQ(ledger.calls, (std::vector<std::string>{"throttle", "wait", "throttle", "wait"}));
  ledger.failedTarget = 1;
  EXPECT_TRUE(ring.takes(0));
  EXPECT_FALSE(ring.takes(1));
}

// With 3 slices, numbers 1 and 4 share place 1 (4 % 3), so a mark set through either counts for
// both. Slice 5 lies at place 2 and stays unfinished.
TEST(TransferRing, ASliceIsFreeOnceEveryTargetIsDoneWithIt) {
  RecordingLedger ledger;
  TransferRing ring(3, 2, ledger);
  EXPECT_EQ(ring.slices(), 3u);
  EXPECT_EQ(ring.index(4), 1u);
  EXPECT_FALSE(ring.finishedByAll(4));
  ring.finished(4, 0) = 1;
  EXPECT_FALSE(ring.finishedByAll(4));
  ring.finished(1, 1) = 1;  // the same place in the ring
  EXPECT_TRUE(ring.finishedByAll(4));
  EXPECT_FALSE(ring.finishedByAll(5));
}

TEST(TransferRing, AJobWithoutAPoolRunsAtOnce) {
  Ref<CountingJob> job(new CountingJob);
  // The job runs on this thread before launch returns, so its count can be read at once and the
  // await below finds the signal already posted.
  TransferRing::launch(nullptr, job);
  EXPECT_EQ(job->runs, 1u);
  TransferRing::await(job->done);
}
