// The one-window write-back cache and transfer-buffer slices.
#include "engine/io/cachedblockdev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/io/pmemslice.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

// Exercises a write-back cache, and the buffer slices it keeps its blocks in, against devices held
// in memory. Most cache tests build a Rig, which stacks the cache on a recorder on a memory
// device: requests go in through `dev`, the transfers that result show up in `rec`, and the stored
// bytes are checked in `mem`. Comparing the three separates what a caller was told from what the
// device received. Tests about device errors put a FaultyBlockDev under the cache instead. Written
// blocks may still sit in the window, so a test must flush or drop the cache before it expects
// them on the device.
constexpr u32 kBs = 512;

// Forwards to a memory device and records every transfer that reaches it.
// With `strictEnd` it refuses a request that runs past its last block, as
// some drives do, instead of cutting it.
class RecordingDev : public BlockDev {
 public:
  struct Call {
    bool write;
    u64 block;
    u32 count;
    bool operator==(const Call&) const = default;
  };
  static Ref<RecordingDev> create(Ref<BlockDev> inner, bool strictEnd = false) {
    return Ref<RecordingDev>(new RecordingDev(std::move(inner), strictEnd));
  }
  u32 blockSize() override { return inner_->blockSize(); }
  u64 blockCount() override { return inner_->blockCount(); }
  u32 readDma(u64 block, u32 count, u32 offset) override {
    // Recorded before the refusal check, so a request the device turns down still shows up in
    // `calls`.
    calls.push_back({false, block, count});
    return refused(block, count) ? 0 : inner_->readDma(block, count, offset);
  }
  u32 read(u64 block, u32 count, void* buffer) override {
    calls.push_back({false, block, count});
    return refused(block, count) ? 0 : inner_->read(block, count, buffer);
  }
  u32 writeDma(u64 block, u32 count, u32 offset) override {
    calls.push_back({true, block, count});
    return refused(block, count) ? 0 : inner_->writeDma(block, count, offset);
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    calls.push_back({true, block, count});
    return refused(block, count) ? 0 : inner_->write(block, count, buffer);
  }
  bool setDmaMemory(Ref<PMem> memory) override {
    // Copied first, because the move on the next line leaves `memory` empty. A null registration
    // is recorded too, which is how a test sees that the cache has let go of its buffer.
    registered = memory;
    return inner_->setDmaMemory(std::move(memory));
  }
  std::vector<Call> writes() const {
    std::vector<Call> w;
    for (const Call& c : calls)
      if (c.write) w.push_back(c);
    return w;
  }

  std::vector<Call> calls;
  Ref<PMem> registered;

 private:
  RecordingDev(Ref<BlockDev> inner, bool strictEnd)
      : inner_(std::move(inner)), strictEnd_(strictEnd) {}
  bool refused(u64 block, u32 count) {
    // Compares with the blocks left instead of adding `block + count`, which could wrap. The first
    // test keeps the subtraction from going below zero. With 100 blocks, a request at 99 may ask
    // for 1 block but not for 16.
    return strictEnd_ && (block >= blockCount() || count > blockCount() - block);
  }
  Ref<BlockDev> inner_;
  bool strictEnd_;
};

// Block contents that tell blocks and writes apart.
std::vector<u8> pattern(u32 blocks, u8 seed) {
  std::vector<u8> v(size_t{blocks} * kBs);
  // The `i / kBs` term is what makes blocks differ: one block advances `i * 7` by 3584, a multiple
  // of 256, so without it all blocks would hold the same bytes. Block n starts with `seed + n`.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<u8>(seed + i * 7 + i / kBs);
  return v;
}

// Looks at the memory device's bytes directly, past the cache and the recorder, so a check neither
// moves the window nor adds to `calls`. The range must lie inside the device.
bool deviceHolds(const Ref<MemBlockDev>& mem, u64 block, const std::vector<u8>& data) {
  return std::equal(data.begin(), data.end(), mem->bytes() + block * kBs);
}

// `mem` has to stay declared before `rec`, whose initializer uses it.
struct Rig {
  explicit Rig(u64 blocks = 1024, u32 cacheBlocks = 16, bool writable = true, u64 start = 0,
               bool strictEnd = false)
      : mem(MemBlockDev::create(kBs, blocks)), rec(RecordingDev::create(mem, strictEnd)) {
    // The cache lives in the middle of a larger buffer, as it does when one
    // buffer is shared by several devices.
    block = PMem::create(0x1000 + cacheBlocks * kBs + 0x1000);
    // With the default 16 blocks the slice covers 0x1000 to 0x3000 of a 0x4000-byte buffer, so an
    // offset taken from the wrong start would miss the cache's bytes.
    slice = PMemSlice::create(block, 0x1000, cacheBlocks * kBs);
    dev = CachedBlockDev::create(rec, writable, slice, start);
  }
  Ref<MemBlockDev> mem;
  Ref<RecordingDev> rec;
  Ref<PMem> block;
  Ref<PMemSlice> slice;
  Ref<CachedBlockDev> dev;
};

// Collects engine-log lines for one test.
class LogCapture {
 public:
  // The log is shared by the whole process, so the destructor must point output 0 away from this
  // capture. Declare it before the device under test: locals are destroyed in reverse order, and a
  // cache can still log while it is released.
  LogCapture() : out_(testsupport::CaptureStrm::create()) {
    EngineLog::instance()->setOutput(0, out_);
  }
  ~LogCapture() { EngineLog::instance()->setOutput(0, Debug::out()); }
  std::string text() const { return out_->text(); }

 private:
  Ref<testsupport::CaptureStrm> out_;
};

}  // namespace

// ---- PMemSlice ----

TEST(PMemSlice, IsCreatedOnlyInsideItsParent) {
  // The limits are exact: 0x1000 + 0x3000 ends right at 0x4000 and fits, one byte more does not.
  // In the last case the 32-bit sum is 0x1000, which a plain check of the sum would accept.
  struct Case {
    u32 offset, size;
    bool made;
  } cases[] = {
      {0, 0x4000, true},           {0x1000, 0x3000, true}, {0x3FFF, 1, true},
      {0x1000, 0x3001, false},     {0x4000, 1, false},     {0, 0, false},
      {0xFFFFF000, 0x2000, false},  // offset + size wraps in 32 bits
  };
  Ref<PMem> parent = PMem::create(0x4000);
  ASSERT_TRUE(parent);
  for (const Case& c : cases) {
    Ref<PMemSlice> s = PMemSlice::create(parent, c.offset, c.size);
    EXPECT_EQ(bool(s), c.made) << std::hex << c.offset << " + " << c.size;
  }
  EXPECT_FALSE(PMemSlice::create(nullptr, 0, 0x1000));
}

TEST(PMemSlice, AddressesTheParentsBytesFromItsOffset) {
  Ref<PMem> parent = PMem::create(0x4000);
  Ref<PMemSlice> s = PMemSlice::create(parent, 0x1000, 0x2000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 0x2000u);
  EXPECT_EQ(s->base(), parent->addr(0x1000));
  EXPECT_EQ(s->addr(0x10), parent->addr(0x1010));
  EXPECT_EQ(s->physAddr(), parent->physAddr() + 0x1000);
  EXPECT_EQ(s->virtAddr(), parent->virtAddr() + 0x1000);
  EXPECT_EQ(s->parent(), parent);
  EXPECT_EQ(s->offset(), 0x1000u);
  // A slice of a slice lands in the first parent.
  Ref<PMemSlice> inner = PMemSlice::create(s, 0x800, 0x800);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->addr(4), parent->addr(0x1804));
  // Ends at 0x2800, past the 0x2000 bytes of `s`, though the same bytes (up to 0x3800) would still
  // fit in the first parent. The bound is the slice's own size.
  EXPECT_FALSE(PMemSlice::create(s, 0x1800, 0x1000));
}

// ---- CachedBlockDev ----

TEST(CachedBlockDev, CreationRegistersTheParentAndRefusesUnusableBuffers) {
  Rig r;
  ASSERT_TRUE(r.dev);
  // The device is given the whole buffer, not just the cache's slice of it.
  EXPECT_EQ(r.rec->registered, r.block);
  EXPECT_EQ(r.dev->blockSize(), kBs);
  EXPECT_EQ(r.dev->blockCount(), 1024u);

  Ref<PMem> small = PMem::create(0x1000);
  // One byte short of a block, so the window could not hold even one.
  EXPECT_FALSE(CachedBlockDev::create(r.rec, true, PMemSlice::create(small, 0, kBs - 1), 0));
  EXPECT_FALSE(CachedBlockDev::create(nullptr, true, r.slice, 0));
  EXPECT_FALSE(CachedBlockDev::create(r.rec, true, nullptr, 0));

  r.dev = nullptr;  // release clears the inner registration
  EXPECT_FALSE(r.rec->registered);
}

TEST(CachedBlockDev, StartShiftsBlocksAndBoundsTheCount) {
  struct Case {
    u64 start;
    u64 count;
  } cases[] = {{0, 1024}, {kAllOnes64, 1024}, {100, 924}, {1024, 0}, {5000, 0}};
  // An all-ones start counts as block 0. A start at or past the end leaves 0 blocks rather than a
  // wrapped difference.
  for (const Case& c : cases) {
    Rig r(1024, 16, true, c.start);
    ASSERT_TRUE(r.dev);
    EXPECT_EQ(r.dev->blockCount(), c.count) << c.start;
    EXPECT_EQ(r.dev->blockCount32(), c.count) << c.start;
  }
  Rig r(1024, 16, true, 100);
  std::vector<u8> data = pattern(1, 3);
  // Placed on the device before the first read, while the window is still empty. View block 50 is
  // device block 100 + 50.
  std::memcpy(r.mem->bytes() + 150 * kBs, data.data(), kBs);
  std::vector<u8> got(kBs);
  ASSERT_EQ(r.dev->read(50, 1, got.data()), 1u);
  EXPECT_EQ(got, data);
  EXPECT_EQ(r.dev->read(924, 1, got.data()), 0u);             // past the end of the view
  // View block 923 is device block 1023, the last one, so one of the two blocks fits.
  EXPECT_EQ(r.dev->write(923, 2, pattern(2, 1).data()), 1u);  // cut at the end
}

TEST(CachedBlockDev, AdjacentWritesReachTheDeviceAsOneTransferWhenTheWindowMoves) {
  Rig r;
  std::vector<u8> a = pattern(1, 10), b = pattern(1, 11), got(kBs);
  EXPECT_EQ(r.dev->write(10, 1, a.data()), 1u);
  EXPECT_EQ(r.dev->write(11, 1, b.data()), 1u);
  EXPECT_TRUE(r.rec->writes().empty());  // still in the window
  ASSERT_EQ(r.dev->read(11, 1, got.data()), 1u);
  EXPECT_EQ(got, b);  // served from the window
  // No reads either: the first write set up the window without loading the blocks around it.
  EXPECT_TRUE(r.rec->calls.empty());

  // Blocks 10 and 200 cannot share a 16-block window, so this read forces the write-back before
  // the reload.
  ASSERT_EQ(r.dev->read(200, 1, got.data()), 1u);
  std::vector<RecordingDev::Call> expected = {{true, 10, 2}};
  EXPECT_EQ(r.rec->writes(), expected);
  EXPECT_TRUE(deviceHolds(r.mem, 10, a));
  EXPECT_TRUE(deviceHolds(r.mem, 11, b));
  // The reload fills the whole window with one transfer.
  EXPECT_EQ(r.rec->calls.back(), (RecordingDev::Call{false, 200, 16}));
}

TEST(CachedBlockDev, ReleaseWritesTheWindowBack) {
  Rig r;
  std::vector<u8> data = pattern(3, 5);
  ASSERT_EQ(r.dev->write(40, 3, data.data()), 3u);
  EXPECT_FALSE(deviceHolds(r.mem, 40, data));
  r.dev = nullptr;
  EXPECT_TRUE(deviceHolds(r.mem, 40, data));
  // Only the three written blocks go out, not the whole window.
  EXPECT_EQ(r.rec->writes(), (std::vector<RecordingDev::Call>{{true, 40, 3}}));
}

TEST(CachedBlockDev, ReadOnlyCacheRefusesWritesAndNeverWrites) {
  Rig r(1024, 16, false);
  std::vector<u8> data = pattern(2, 1);
  EXPECT_EQ(r.dev->write(5, 2, data.data()), 0u);
  // With memory registered, the 0 from `writeDma` below can only come from the cache being
  // read-only, not from a missing buffer.
  ASSERT_TRUE(r.dev->setDmaMemory(PMem::create(0x1000)));
  EXPECT_EQ(r.dev->writeDma(5, 1, 0), 0u);
  EXPECT_TRUE(r.dev->flush());
  r.dev = nullptr;
  EXPECT_TRUE(r.rec->writes().empty());
}

TEST(CachedBlockDev, FailedWriteBackSurfacesAndKeepsTheBlocks) {
  LogCapture log;
  Ref<MemBlockDev> mem = MemBlockDev::create(kBs, 1024);
  Ref<FaultyBlockDev> faulty = FaultyBlockDev::create(mem);
  Ref<PMem> buf = PMem::create(8 * kBs);
  Ref<CachedBlockDev> dev =
      CachedBlockDev::create(faulty, true, PMemSlice::create(buf, 0, 8 * kBs), 0);
  ASSERT_TRUE(dev);
  // Block 10 can be written and block 11 cannot, so the write-back stops after 1 of 2 blocks. The
  // log line gives the start block in hex, hence "at A".
  faulty->failWrites(11, 11);

  std::vector<u8> data = pattern(2, 9), got(2 * kBs);
  ASSERT_EQ(dev->write(10, 2, data.data()), 2u);
  // Moving the window needs the write-back, which fails: neither the write
  // nor the read that asks for it claims success.
  EXPECT_EQ(dev->write(500, 1, data.data()), 0u);
  EXPECT_EQ(dev->read(600, 1, got.data()), 0u);
  EXPECT_FALSE(dev->flush());
  EXPECT_NE(log.text().find("ERROR] CachedBlockDev: write-back of 2 blocks at A wrote 1"),
            std::string::npos)
      << log.text();
  // The unwritten blocks are still there to be read and written back later.
  ASSERT_EQ(dev->read(10, 2, got.data()), 2u);
  EXPECT_EQ(got, data);
  faulty->heal();
  EXPECT_TRUE(dev->flush());
  EXPECT_TRUE(deviceHolds(mem, 10, data));
  EXPECT_EQ(dev->write(500, 1, data.data()), 1u);
}

TEST(CachedBlockDev, FailedWriteBackOnReleaseIsLogged) {
  LogCapture log;
  Ref<MemBlockDev> mem = MemBlockDev::create(kBs, 64);
  Ref<FaultyBlockDev> faulty = FaultyBlockDev::create(mem);
  faulty->failWritesAfter(0);
  Ref<PMem> buf = PMem::create(4 * kBs);
  Ref<CachedBlockDev> dev =
      CachedBlockDev::create(faulty, true, PMemSlice::create(buf, 0, 4 * kBs), 0);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->write(3, 1, pattern(1, 1).data()), 1u);
  // Dropping the cache returns no status, so the log line is the only sign of the lost block.
  dev = nullptr;
  EXPECT_NE(log.text().find("CachedBlockDev: write-back of 1 blocks at 3 wrote 0"),
            std::string::npos)
      << log.text();
}

TEST(CachedBlockDev, ReadsStopAtTheFirstBlockTheDeviceCannotGive) {
  Ref<MemBlockDev> mem = MemBlockDev::create(kBs, 1024);
  Ref<FaultyBlockDev> faulty = FaultyBlockDev::create(mem);
  faulty->failReads(105, 105);
  Ref<PMem> buf = PMem::create(16 * kBs);
  Ref<CachedBlockDev> dev =
      CachedBlockDev::create(faulty, false, PMemSlice::create(buf, 0, 16 * kBs), 0);
  std::vector<u8> got(8 * kBs);
  // Blocks 100 to 104 are good, which makes 5.
  EXPECT_EQ(dev->read(100, 8, got.data()), 5u);
  // Block 106 lies within 16 blocks of 100, but the load stopped at 105. The cache must go by what
  // it really loaded and fetch these blocks anew.
  EXPECT_EQ(dev->read(106, 8, got.data()), 8u);
  // A range that wraps past the last block number.
  EXPECT_EQ(dev->read(kAllOnes64 - 1, 4, got.data()), 0u);
  EXPECT_EQ(dev->read(10, 0, got.data()), 0u);
}

TEST(CachedBlockDev, WindowReloadNeverAsksPastTheDeviceEnd) {
  // A device that refuses any request crossing its end still gives its last
  // blocks through a cache larger than what remains.
  Rig r(100, 16, true, 0, true);
  std::vector<u8> last = pattern(1, 77), got(kBs);
  std::memcpy(r.mem->bytes() + 99 * kBs, last.data(), kBs);
  ASSERT_EQ(r.dev->read(99, 1, got.data()), 1u);
  EXPECT_EQ(got, last);
  // Only 1 block remains at 99. A full 16-block request would have been refused and the read would
  // have returned 0.
  EXPECT_EQ(r.rec->calls.back(), (RecordingDev::Call{false, 99, 1}));
}

TEST(CachedBlockDev, DmaTransfersUseTheDevicesOwnMemory) {
  Rig r;
  std::vector<u8> data = pattern(2, 42);
  // Nothing registered yet.
  EXPECT_EQ(r.dev->readDma(0, 1, 0), 0u);
  EXPECT_EQ(r.dev->writeDma(0, 1, 0), 0u);

  Ref<PMem> mine = PMem::create(0x2000);
  ASSERT_TRUE(r.dev->setDmaMemory(mine));
  // Passing `mine` on to the device would replace the buffer the cache does its own transfers
  // with.
  EXPECT_EQ(r.rec->registered, r.block);  // the inner registration stays the cache's
  std::memcpy(mine->addr(0x1000), data.data(), data.size());
  EXPECT_EQ(r.dev->writeDma(7, 2, 0x1000), 2u);
  // 0x1E00 plus two blocks (0x400) ends at 0x2200, beyond the 0x2000 bytes. In the next call the
  // 32-bit sum would wrap to 0x1FF and look valid.
  EXPECT_EQ(r.dev->writeDma(7, 2, 0x1E00), 0u);  // runs past the registered memory
  EXPECT_EQ(r.dev->readDma(7, 1, 0xFFFFFFFF), 0u);
  ASSERT_TRUE(r.dev->flush());
  EXPECT_TRUE(deviceHolds(r.mem, 7, data));
  // Read back to offset 0, away from the source at 0x1000, so the original bytes cannot satisfy
  // the comparison.
  EXPECT_EQ(r.dev->readDma(7, 2, 0), 2u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), mine->addr(0)));
}

TEST(CachedBlockDev, MixedAccessesMatchAPlainDevice) {
  // Random reads and writes of 1..6 blocks through a 4-block window, checked
  // against a shadow copy; after release the device holds exactly the shadow.
  constexpr u64 kBlocks = 64;
  // Requests of 5 or 6 blocks are larger than the window, so a single call has to move it partway
  // through.
  Rig r(kBlocks, 4);
  std::vector<u8> shadow(kBlocks * kBs);
  for (size_t i = 0; i < shadow.size(); ++i)
    shadow[i] = r.mem->bytes()[i] = static_cast<u8>(i * 13 + 1);
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(1234);
  std::vector<u8> buf(6 * kBs);
  for (int step = 0; step < 2000; ++step) {
    u64 block = rng() % kBlocks;
    u32 count = 1 + rng() % 6;
    // Requests may cross the end: 5 blocks at 62 are cut to 2, and the shadow takes only those.
    u32 expect = static_cast<u32>(std::min<u64>(count, kBlocks - block));
    if (rng() % 2) {
      for (size_t i = 0; i < size_t{count} * kBs; ++i) buf[i] = static_cast<u8>(rng());
      ASSERT_EQ(r.dev->write(block, count, buf.data()), expect) << step;
      std::memcpy(shadow.data() + block * kBs, buf.data(), size_t{expect} * kBs);
    } else {
      ASSERT_EQ(r.dev->read(block, count, buf.data()), expect) << step;
      ASSERT_TRUE(
          std::equal(buf.begin(), buf.begin() + size_t{expect} * kBs, shadow.begin() + block * kBs))
          << step;
    }
  }
  // The last writes may still be in the window; the release pushes them out before the full
  // comparison.
  r.dev = nullptr;
  EXPECT_TRUE(std::equal(shadow.begin(), shadow.end(), r.mem->bytes()));
}
