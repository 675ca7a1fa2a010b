// Block-device views: windows cut at their end, refused writes, clipped
// counts, the identify block, per-view transfer memory and blockCount32.
#include <gtest/gtest.h>

#include <vector>

#include "engine/io/blockviews.h"
#include "platform/core/le.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

namespace {

constexpr u32 kBs = 512;

// A device whose block b carries b in its first eight bytes.
Ref<MemBlockDev> stampedDevice(u64 blocks) {
  Ref<MemBlockDev> d = MemBlockDev::create(kBs, blocks);
  for (u64 b = 0; b < blocks; ++b) le::put64(d->bytes() + b * kBs, b);
  return d;
}

u64 stampAt(const u8* buffer, u32 index) { return le::get64(buffer + u64{index} * kBs); }

// Reports any block count and refuses every transfer; stands for a drive too
// large to hold in memory.
class HugeDev : public BlockDev {
 public:
  static Ref<HugeDev> create(u64 count) { return Ref<HugeDev>(new HugeDev(count)); }
  u32 blockSize() override { return kBs; }
  u64 blockCount() override { return count_; }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 read(u64, u32, void*) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  u32 write(u64, u32, const void*) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return true; }

 private:
  explicit HugeDev(u64 count) : count_(count) {}
  u64 count_;
};

enum class Kind { Window, Clipped };

Ref<BlockDev> makeView(Kind kind, Ref<BlockDev> dev, bool writable, u64 start, u64 count) {
  return kind == Kind::Window ? WindowBlockDev::create(std::move(dev), writable, start, count)
                              : ClippedWindowBlockDev::create(std::move(dev), writable, start, count);
}

const char* name(Kind k) { return k == Kind::Window ? "window" : "clipped"; }

}  // namespace

// Both kinds of view answer requests at their end the same way: cut at the
// last block, nothing from the end on, and block all ones (identify) never
// reaches the device as an ordinary block.
TEST(BlockViews, RequestsAreCutAtTheViewsEnd) {
  struct Case {
    u64 block;
    u32 count;
    u32 expected;  // blocks answered, read from inner block 1000 + block on
  } cases[] = {
      {95, 10, 5}, {100, 1, 0}, {0, 100, 100}, {99, 5, 1}, {0, 0, 0},
      {kAllOnes64, 1, 0}, {kAllOnes64 - 1000, 1, 0}, {250, 1, 0},
  };
  for (Kind kind : {Kind::Window, Kind::Clipped}) {
    Ref<MemBlockDev> inner = stampedDevice(4096);
    Ref<BlockDev> view = makeView(kind, inner, false, 1000, 100);
    ASSERT_TRUE(view);
    Ref<PMem> mem = PMem::create(128 * kBs);
    ASSERT_TRUE(view->setDmaMemory(mem));
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << name(kind) << " block " << c.block << " count " << c.count);
      std::vector<u8> buf(u64{c.count + 1} * kBs, 0xEE);
      u64 callsBefore = inner->readCalls();
      EXPECT_EQ(view->read(c.block, c.count, buf.data()), c.expected);
      Mem::fill8(mem->base(), 0xEE, mem->size());
      EXPECT_EQ(view->readDma(c.block, c.count, kBs), c.expected);
      EXPECT_EQ(inner->readCalls() - callsBefore, c.expected ? 2u : 0u);
      for (u32 i = 0; i < c.expected; ++i) {
        EXPECT_EQ(stampAt(buf.data(), i), 1000 + c.block + i);
        EXPECT_EQ(stampAt(mem->addr(kBs), i), 1000 + c.block + i);
      }
      // Nothing lands behind what was answered.
      EXPECT_EQ(buf[u64{c.expected} * kBs], 0xEE);
      EXPECT_EQ(*mem->addr(kBs * (c.expected + 1)), 0xEE);
    }
  }
}

// The identify request through a view that starts at block 1 must not
// become a read of the device's block 0.
TEST(BlockViews, IdentifyBlockNeverReachesTheDevice) {
  for (Kind kind : {Kind::Window, Kind::Clipped}) {
    for (u64 start : {u64{0}, u64{1}}) {
      Ref<MemBlockDev> inner = stampedDevice(64);
      Ref<BlockDev> view = makeView(kind, inner, true, start, kAllOnes64);
      u8 buf[kBs] = {};
      EXPECT_EQ(view->read(BlockDev::kIdentifyBlock, 1, buf), 0u) << name(kind) << start;
      EXPECT_EQ(view->write(BlockDev::kIdentifyBlock, 1, buf), 0u) << name(kind) << start;
      EXPECT_EQ(inner->readCalls() + inner->writeCalls(), 0u) << name(kind) << start;
    }
  }
}

TEST(BlockViews, WritesGoInsideTheWindowOrNowhere) {
  for (Kind kind : {Kind::Window, Kind::Clipped}) {
    SCOPED_TRACE(name(kind));
    std::vector<u8> src(10 * kBs, 0xA5);
    Ref<PMem> mem = PMem::create(16 * kBs);
    Mem::fill8(mem->base(), 0x5A, mem->size());

    // Read-only: every write form answers 0 and the device sees no call.
    Ref<MemBlockDev> inner = stampedDevice(4096);
    Ref<BlockDev> ro = makeView(kind, inner, false, 1000, 100);
    ro->setDmaMemory(mem);
    EXPECT_EQ(ro->write(0, 10, src.data()), 0u);
    EXPECT_EQ(ro->writeDma(0, 10, 0), 0u);
    EXPECT_EQ(inner->writeCalls(), 0u);
    EXPECT_EQ(stampAt(inner->bytes(), 1000), 1000u);

    // Writable: a write across the end moves the blocks inside only.
    Ref<BlockDev> rw = makeView(kind, inner, true, 1000, 100);
    rw->setDmaMemory(mem);
    EXPECT_EQ(rw->write(95, 10, src.data()), 5u);
    EXPECT_EQ(inner->bytes()[1095 * kBs], 0xA5);
    EXPECT_EQ(inner->bytes()[1099 * kBs + kBs - 1], 0xA5);
    EXPECT_EQ(stampAt(inner->bytes(), 1100), 1100u);
    EXPECT_EQ(rw->writeDma(0, 2, kBs), 2u);
    EXPECT_EQ(inner->bytes()[1000 * kBs], 0x5A);
    EXPECT_EQ(stampAt(inner->bytes(), 1002), 1002u);
    EXPECT_EQ(rw->write(100, 1, src.data()), 0u);
  }
}

TEST(BlockViews, CreationTakesAllOnesAndClipsTheCount) {
  struct Case {
    Kind kind;
    u64 start, count;
    u64 expected;
    bool writable = false;
  } cases[] = {
      {Kind::Window, kAllOnes64, kAllOnes64, 1000},  // all ones start is block 0
      {Kind::Window, 100, kAllOnes64, 900},          // up to the end
      {Kind::Window, 100, 5000, 5000},               // read-only: beyond the device, as given
      {Kind::Window, 100, 5000, 900, true},          // writable: clipped like the clipped kind
      {Kind::Window, 1000, 10, 0, true},
      {Kind::Window, 100, 50, 50, true},
      {Kind::Window, 2000, kAllOnes64, 0},           // offset past the end: nothing left
      {Kind::Clipped, kAllOnes64, kAllOnes64, 1000},
      {Kind::Clipped, 100, 5000, 900},               // clipped to what remains
      {Kind::Clipped, 100, 5000, 900, true},
      {Kind::Clipped, 100, 50, 50},
      {Kind::Clipped, 1000, 10, 0},
      {Kind::Clipped, 2000, kAllOnes64, 0},
  };
  for (const Case& c : cases) {
    Ref<BlockDev> v = makeView(c.kind, MemBlockDev::create(kBs, 1000), c.writable, c.start, c.count);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->blockCount(), c.expected) << name(c.kind) << " " << c.start << " " << c.count << " " << c.writable;
    EXPECT_EQ(v->blockSize(), kBs);
  }
  EXPECT_FALSE(WindowBlockDev::create(nullptr, true, 0, 10));
  EXPECT_FALSE(ClippedWindowBlockDev::create(nullptr, true, 0, 10));
}

// A window that reaches past the device hands the device's own short
// answer back.
TEST(BlockViews, WindowPastTheDeviceAnswersTheDevicesShortCount) {
  Ref<MemBlockDev> inner = stampedDevice(1000);
  Ref<BlockDev> v = WindowBlockDev::create(inner, false, 990, 100);
  std::vector<u8> buf(20 * kBs);
  EXPECT_EQ(v->read(0, 20, buf.data()), 10u);
  EXPECT_EQ(stampAt(buf.data(), 9), 999u);
}

// Source and target views over one drive, each with its own transfer
// buffer: registering one must not redirect the other's DMA transfers.
TEST(BlockViews, EachViewAddressesItsOwnTransferMemory) {
  for (Kind kind : {Kind::Window, Kind::Clipped}) {
    SCOPED_TRACE(name(kind));
    Ref<MemBlockDev> drive = stampedDevice(400);
    Ref<BlockDev> source = makeView(kind, drive, false, 0, 200);
    Ref<BlockDev> target = makeView(kind, drive, true, 200, 200);
    Ref<PMem> a = PMem::create(8 * kBs);
    Ref<PMem> b = PMem::create(8 * kBs);
    ASSERT_TRUE(source->setDmaMemory(a));
    ASSERT_TRUE(target->setDmaMemory(b));  // registered last

    ASSERT_EQ(source->readDma(10, 4, 0), 4u);
    EXPECT_EQ(stampAt(a->base(), 3), 13u);
    EXPECT_EQ(stampAt(b->base(), 0), 0u);  // untouched (zero-filled)

    ASSERT_EQ(target->writeDma(0, 4, 0), 4u);  // from b, which holds zeros
    EXPECT_EQ(stampAt(drive->bytes(), 200), 0u);
    EXPECT_EQ(stampAt(drive->bytes(), 10), 10u);  // the source range is not written

    // A range past the memory, and no memory at all, answer 0 without I/O.
    u64 calls = drive->readCalls();
    EXPECT_EQ(source->readDma(0, 2, 7 * kBs), 0u);
    source->setDmaMemory(nullptr);
    EXPECT_EQ(source->readDma(0, 1, 0), 0u);
    EXPECT_EQ(drive->readCalls(), calls);
  }
}

TEST(BlockViews, BlockCount32SaturatesAtAllOnes) {
  struct Case {
    u64 count;
    u32 expected;
  } cases[] = {
      {0, 0},
      {5, 5},
      {0xFFFFFFFE, 0xFFFFFFFE},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0x100000000, 0xFFFFFFFF},
      {u64{1} << 40, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    for (Kind kind : {Kind::Window, Kind::Clipped}) {
      Ref<BlockDev> v = makeView(kind, HugeDev::create(c.count), false, 0, kAllOnes64);
      Ref<ForwardingBlockDev> f = refCast<ForwardingBlockDev>(v);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->blockCount(), c.count);
      EXPECT_EQ(f->blockCount32(), c.expected) << name(kind) << " " << c.count;
    }
  }
  EXPECT_TRUE(refCast<ForwardingBlockDev>(ClippedWindowBlockDev::create(HugeDev::create(1), false, 0, 1)));
}

TEST(BlockViews, OtherOperationsReachTheDevice) {
  Ref<MemBlockDev> inner = MemBlockDev::create(kBs, 8);
  Ref<BlockDev> v = WindowBlockDev::create(inner, true, 2, 4);
  EXPECT_EQ(v->supportedFlags(), inner->supportedFlags());
  v->setFlags(BlockDev::kFlagLock);
  EXPECT_EQ(inner->flags(), BlockDev::kFlagLock);
  EXPECT_TRUE(v->description()->equals(inner->description()));
}
