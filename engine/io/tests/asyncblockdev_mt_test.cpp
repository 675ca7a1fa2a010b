// The asynchronous device: one request at a time on its own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/io/asyncblockdev.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

namespace {

constexpr u32 kBs = 512;
// Generous: only reached when something is broken.
constexpr u32 kLongMs = 20000;

// A memory device whose DMA transfers each wait for one post of `gate`, so
// that a test decides when a request completes.
class GatedDev : public BlockDev {
 public:
  static Ref<GatedDev> create(u64 blocks) { return Ref<GatedDev>(new GatedDev(blocks)); }
  u32 blockSize() override { return kBs; }
  u64 blockCount() override { return mem->blockCount(); }
  u32 readDma(u64 block, u32 count, u32 offset) override {
    gate->wait();
    return mem->readDma(block, count, offset);
  }
  u32 read(u64 block, u32 count, void* buffer) override { return mem->read(block, count, buffer); }
  u32 writeDma(u64 block, u32 count, u32 offset) override {
    gate->wait();
    return mem->writeDma(block, count, offset);
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    return mem->write(block, count, buffer);
  }
  bool setDmaMemory(Ref<PMem> memory) override { return mem->setDmaMemory(std::move(memory)); }

  Ref<MemBlockDev> mem;
  Ref<Sem> gate = Sem::create(0);

 private:
  explicit GatedDev(u64 blocks) : mem(MemBlockDev::create(kBs, blocks)) {}
};

void fill(u8* p, size_t n, u8 seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<u8>(seed + i * 31 + i / kBs);
}

}  // namespace

TEST(AsyncBlockDev, ReadsAndWritesThroughTheRegisteredMemory) {
  Ref<MemBlockDev> mem = MemBlockDev::create(kBs, 256);
  Ref<PMem> buf = PMem::create(0x4000);
  ASSERT_TRUE(mem->setDmaMemory(buf));
  fill(mem->bytes() + 20 * kBs, 8 * kBs, 3);
  Ref<AsyncBlockDev> dev = AsyncBlockDev::create(mem);
  ASSERT_TRUE(dev);

  ASSERT_TRUE(dev->startRead(20, 8, 0x1000));
  EXPECT_EQ(dev->waitRead(), 8u);
  EXPECT_EQ(std::memcmp(buf->addr(0x1000), mem->bytes() + 20 * kBs, 8 * kBs), 0);

  ASSERT_TRUE(dev->startWrite(100, 8, 0x1000));
  EXPECT_EQ(dev->waitWrite(), 8u);
  EXPECT_EQ(std::memcmp(mem->bytes() + 100 * kBs, mem->bytes() + 20 * kBs, 8 * kBs), 0);

  // Short counts of the device come back as they are.
  ASSERT_TRUE(dev->startRead(250, 8, 0));
  EXPECT_EQ(dev->waitRead(), 6u);
  ASSERT_TRUE(dev->startWrite(0, 8, 0x3F00));  // past the registered memory
  EXPECT_EQ(dev->waitWrite(), 0u);
  dev->stop();
}

TEST(AsyncBlockDev, OneRequestAtATime) {
  Ref<GatedDev> gated = GatedDev::create(64);
  ASSERT_TRUE(gated->setDmaMemory(PMem::create(0x2000)));
  Ref<AsyncBlockDev> dev = AsyncBlockDev::create(gated);
  ASSERT_TRUE(dev);

  // Nothing outstanding: every wait answers at once.
  EXPECT_EQ(dev->waitRead(), 0u);
  EXPECT_EQ(dev->waitWrite(), 0u);
  dev->waitIdle();

  ASSERT_TRUE(dev->startRead(4, 2, 0));
  // While the read is in flight another start changes nothing, and a wait
  // for the other kind does not wait.
  EXPECT_FALSE(dev->startWrite(9, 1, 0));
  EXPECT_FALSE(dev->startRead(9, 1, 0));
  EXPECT_EQ(dev->waitWrite(), 0u);
  gated->gate->post();
  dev->waitIdle();
  dev->waitIdle();  // the completion stays for the collecting wait
  EXPECT_EQ(dev->waitRead(), 2u);
  EXPECT_EQ(dev->waitRead(), 0u);  // collected once
  EXPECT_EQ(gated->mem->readCalls(), 1u);
  EXPECT_EQ(gated->mem->writeCalls(), 0u);
  dev->stop();
}

TEST(AsyncBlockDev, ReleaseEndsTheThreadAndLetsGoOfTheDevice) {
  struct Case {
    const char* name;
    bool pending;
    bool stopFirst;
  } cases[] = {{"idle", false, false}, {"pending request", true, false}, {"stopped", false, true}};
  for (const Case& c : cases) {
    Ref<GatedDev> gated = GatedDev::create(64);
    ASSERT_TRUE(gated->setDmaMemory(PMem::create(0x1000)));
    WeakRef<GatedDev> weakDevice(gated);
    Ref<AsyncBlockDev> dev = AsyncBlockDev::create(gated);
    ASSERT_TRUE(dev) << c.name;
    Ref<MemBlockDev> mem = gated->mem;
    if (c.pending) {
      ASSERT_TRUE(dev->startWrite(1, 1, 0));
      gated->gate->post();
    }
    if (c.stopFirst) {
      dev->stop();
      EXPECT_FALSE(dev->startRead(0, 1, 0)) << c.name;  // nobody would serve it
      EXPECT_EQ(dev->waitRead(), 0u) << c.name;
    }
    gated = nullptr;
    dev = nullptr;  // the owner's release stops the thread and waits for it
    EXPECT_FALSE(weakDevice.lock()) << c.name;
    EXPECT_EQ(mem->writeCalls(), c.pending ? 1u : 0u) << c.name;
  }
}

TEST(AsyncBlockDev, OverlappedCopyMovesEveryChunk) {
  // The copy pass's pattern: read chunk k into one half while chunk k - 1 is
  // written from the other half, on two asynchronous devices.
  constexpr u64 kBlocks = 4096;
  constexpr u32 kChunk = 24;  // blocks
  Ref<MemBlockDev> src = MemBlockDev::create(kBs, kBlocks);
  Ref<MemBlockDev> dst = MemBlockDev::create(kBs, kBlocks);
  fill(src->bytes(), src->byteCount(), 7);
  Ref<PMem> buf = PMem::create(2 * kChunk * kBs);
  ASSERT_TRUE(src->setDmaMemory(buf));
  ASSERT_TRUE(dst->setDmaMemory(buf));
  Ref<AsyncBlockDev> reader = AsyncBlockDev::create(src);
  Ref<AsyncBlockDev> writer = AsyncBlockDev::create(dst);
  ASSERT_TRUE(reader && writer);

  u32 half = 0;
  u64 prevPos = 0;
  u32 prevCount = 0;
  for (u64 pos = 0; pos < kBlocks; pos += kChunk) {
    u32 n = static_cast<u32>(std::min<u64>(kChunk, kBlocks - pos));
    ASSERT_TRUE(reader->startRead(pos, n, half * kChunk * kBs));
    if (prevCount) {
      ASSERT_EQ(writer->waitWrite(), prevCount) << prevPos;
    }
    ASSERT_EQ(reader->waitRead(), n) << pos;
    ASSERT_TRUE(writer->startWrite(pos, n, half * kChunk * kBs));
    prevPos = pos;
    prevCount = n;
    half ^= 1;
  }
  EXPECT_EQ(writer->waitWrite(), prevCount);
  reader->stop();
  writer->stop();
  EXPECT_EQ(std::memcmp(src->bytes(), dst->bytes(), src->byteCount()), 0);
}

// Several requests queued: served and collected in order, each completion
// posted on the shared semaphore; a short transfer holds the requests
// behind it until resume, and they touch nothing; the sample flag is read
// as each request ends.
TEST(AsyncBlockDev, QueuedRequestsInOrderHeldBehindAShortOne) {
  Ref<GatedDev> gated = GatedDev::create(64);
  ASSERT_TRUE(gated->setDmaMemory(PMem::create(0x4000)));
  fill(gated->mem->bytes(), gated->mem->byteCount(), 5);
  std::atomic<bool> flag{true};
  AsyncBlockDev::Options o;
  o.depth = 3;
  o.notify = Sem::create(0);
  o.holdAfterShort = true;
  o.sample = &flag;
  Ref<AsyncBlockDev> dev = AsyncBlockDev::create(gated, o);
  ASSERT_TRUE(dev);

  ASSERT_TRUE(dev->startRead(0, 4, 0));
  ASSERT_TRUE(dev->startRead(62, 4, 0x800));  // two blocks short: the device ends at 64
  ASSERT_TRUE(dev->startWrite(8, 2, 0));
  EXPECT_FALSE(dev->startRead(1, 1, 0));  // the queue is full
  EXPECT_EQ(dev->outstanding(), 3u);
  EXPECT_FALSE(dev->ready());
  EXPECT_EQ(dev->waitWrite(), 0u);  // the oldest is a read
  gated->gate->post();
  EXPECT_TRUE(o.notify->wait(kLongMs));
  EXPECT_EQ(dev->waitRead(), 4u);
  EXPECT_TRUE(dev->ran());
  EXPECT_TRUE(dev->sampled());
  flag = false;
  gated->gate->post();
  EXPECT_EQ(dev->waitRead(), 2u);
  EXPECT_FALSE(dev->sampled());
  // The write behind the short read comes back without touching the device.
  EXPECT_FALSE(dev->resume());  // not while it is outstanding
  EXPECT_EQ(dev->waitWrite(), 0u);
  EXPECT_FALSE(dev->ran());
  EXPECT_EQ(gated->mem->writeCalls(), 0u);
  ASSERT_TRUE(dev->resume());
  ASSERT_TRUE(dev->startWrite(8, 2, 0));
  gated->gate->post();
  EXPECT_EQ(dev->waitWrite(), 2u);
  EXPECT_TRUE(dev->ran());
  EXPECT_EQ(gated->mem->writeCalls(), 1u);
  EXPECT_EQ(std::memcmp(gated->mem->bytes() + 8 * kBs, gated->mem->bytes(), 2 * kBs), 0);
  dev->stop();
}

TEST(AsyncBlockDev, NotifiesOnlyTheCompletionsAskedFor) {
  Ref<GatedDev> gated = GatedDev::create(64);
  ASSERT_TRUE(gated->setDmaMemory(PMem::create(0x4000)));
  AsyncBlockDev::Options o;
  o.depth = 3;
  o.notify = Sem::create(0);
  o.notifyWhenAsked = true;
  Ref<AsyncBlockDev> dev = AsyncBlockDev::create(gated, o);
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->notifyAt(0));  // nothing outstanding
  ASSERT_TRUE(dev->startRead(0, 2, 0));
  ASSERT_TRUE(dev->startRead(2, 2, 0x400));
  ASSERT_TRUE(dev->startRead(4, 2, 0x800));
  EXPECT_FALSE(dev->notifyAt(3));
  EXPECT_TRUE(dev->notifyAt(1));
  gated->gate->post();
  EXPECT_EQ(dev->waitRead(), 2u);
  gated->gate->post();
  EXPECT_TRUE(o.notify->wait(kLongMs));
  EXPECT_EQ(dev->waitRead(), 2u);
  EXPECT_FALSE(o.notify->wait(0));  // the first completion was not asked for
  gated->gate->post();
  dev->waitIdle();
  EXPECT_FALSE(dev->notifyAt(0));  // complete already: nothing to sleep for
  EXPECT_EQ(dev->waitRead(), 2u);
  dev->stop();
}

TEST(AsyncBlockDev, RefusesANullDevice) { EXPECT_FALSE(AsyncBlockDev::create(nullptr)); }
