// The block-list reader: every block of an area list, in order, from a
// device with bad blocks, in both error modes, and a clean stop when the
// consumer gives up early.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "engine/io/blocklistreader.h"
#include "engine/io/pmemslice.h"
#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/listareas.h"

using namespace Orvane14;

namespace {

using testsupport::ListAreas;

// Content is a function of position, so a misplaced block shows up: byte 0 is 1 in block 0 and 8
// in block 1. The value wraps at 256, so blocks 256 apart look alike.
u8 pattern(u64 block, u32 byte) { return static_cast<u8>(block * 7 + byte / 3 + 1); }

// The faulty device wraps the memory device, whose bytes stay readable directly as the reference
// even where reads through the wrapper fail.
struct Rig {
  Ref<MemBlockDev> mem;
  Ref<FaultyBlockDev> dev;
  Ref<PMem> buffer;
};

// Fills the device with the pattern, marks the bad ranges (both ends inclusive) and registers the
// buffer with the faulty wrapper, which is the device the readers get. The check is an EXPECT
// because ASSERT cannot be used in a function that returns a value.
Rig makeDevice(u32 bs, u64 blocks, u32 bufferBytes, const std::vector<BlockArea>& bad) {
  Rig s;
  s.mem = MemBlockDev::create(bs, blocks);
  for (u64 b = 0; b < blocks; ++b)
    for (u32 i = 0; i < bs; ++i) s.mem->bytes()[b * bs + i] = pattern(b, i);
  s.dev = FaultyBlockDev::create(s.mem);
  for (const BlockArea& r : bad) s.dev->failReads(r.first, r.last);
  s.buffer = PMem::create(bufferBytes);
  EXPECT_TRUE(s.dev->setDmaMemory(s.buffer));
  return s;
}

bool isBad(const std::vector<BlockArea>& bad, u64 b) {
  for (const BlockArea& r : bad)
    if (b >= r.first && b <= r.last) return true;
  return false;
}

// Areas count from the offset while bad ranges are device block numbers: with offset 100, the area
// 90 to 99 ends on device block 199, which that case marks bad.
struct Case {
  const char* name;
  u32 blockSize;
  u64 deviceBlocks;
  u32 bufferBytes;  // two halves
  u64 offset;
  std::vector<BlockArea> areas;  // relative
  std::vector<BlockArea> bad;    // absolute
};

// The buffer size sets where the halves fall: 16 * 512 bytes give halves of 8 blocks, and 6 * 4096
// bytes give halves of 3, so areas end in the middle of a half too.
const Case kCases[] = {
    {"clean", 512, 256, 8 * 512, 0, {{0, 31}, {40, 40}, {100, 130}}, {}},
    {"one bad block in a half", 512, 256, 16 * 512, 0, {{0, 63}}, {{13, 13}}},
    {"bad runs across halves and ranges", 512, 512, 16 * 512, 0, {{0, 50}, {60, 200}}, {{5, 9}, {14, 20}, {61, 61}, {150, 170}}},
    {"offset and a range that ends on a bad block", 512, 512, 32 * 512, 100, {{0, 40}, {90, 99}}, {{140, 140}, {199, 199}}},
    {"4096-byte blocks, odd half", 4096, 64, 6 * 4096, 4, {{1, 20}}, {{8, 8}, {10, 11}}},
    {"every block bad", 512, 64, 8 * 512, 0, {{3, 12}}, {{0, 63}}},
    {"range past the end of the device", 512, 64, 8 * 512, 0, {{60, 70}}, {}},
};

// Block numbers here are relative to the offset, whereas the bad ranges and the highest block are
// device numbers.
struct Outcome {
  std::vector<u64> blocks;  // in the order handed out
  std::vector<BadRange> bad;
  u64 read = 0, failed = 0, highest = 0;
};

// Drains a reader and checks each byte handed out while its buffer is still the current one, then
// collects the counters once the list has ended.
Outcome runReader(const Case& c, u32 mode) {
  Rig s = makeDevice(c.blockSize, c.deviceBlocks, c.bufferBytes, c.bad);
  Ref<BlockListReaderBase> r = BlockListReaderBase::create(s.dev, ListAreas::create(c.areas), c.offset, s.buffer, mode, nullptr);
  EXPECT_TRUE(r);
  Outcome o;
  if (!r) return o;
  std::set<const u8*> seen;
  while (r->next()) {
    BlockListReaderBase::Area a = r->currentArea();
    EXPECT_LE(a.count, r->blocksPerBuffer());
    for (u32 k = 0; k < a.count; ++k) {
      u64 abs = a.first + k + c.offset;
      o.blocks.push_back(a.first + k);
      const u8* p = a.data + u64{k} * c.blockSize;
      // Only resolve mode may hand out an unreadable block, and then as zeros. In record mode such
      // a block would be compared with the pattern.
      bool zero = mode == BlockListReaderBase::kResolveErrors && (isBad(c.bad, abs) || abs >= c.deviceBlocks);
      for (u32 i = 0; i < c.blockSize; ++i) {
        if (p[i] != (zero ? 0 : pattern(abs, i))) {
          ADD_FAILURE() << c.name << ": block " << abs << " byte " << i;
          break;
        }
      }
    }
  }
  EXPECT_FALSE(r->next());
  EXPECT_FALSE(r->readerFailed());
  o.bad = r->badRanges()->items();
  o.read = r->blocksRead();
  o.failed = r->blocksFailed();
  o.highest = r->highestBlock();
  return o;
}

// What the reader must hand out, computed half by half from the case.
Outcome expected(const Case& c, u32 mode, u32 perHalf) {
  Outcome o;
  std::vector<BadRange> bad;
  for (const BlockArea& area : c.areas) {
    // Halves restart at each area and never span two: with 8 blocks per half, the area 0 to 50
    // ends in a buffer of 3 blocks starting at 48.
    for (u64 s = area.first; s <= area.last; s += perHalf) {
      u64 n = std::min<u64>(perHalf, area.last - s + 1);
      u64 good = 0;  // blocks in front of the first bad one
      while (good < n && !isBad(c.bad, s + good + c.offset) && s + good + c.offset < c.deviceBlocks) ++good;
      // Resolve mode delivers the whole half, record mode only the part before the first bad
      // block. With block 13 bad in the half 8 to 15, that is 8 blocks against 5.
      u64 handed = mode == BlockListReaderBase::kResolveErrors ? n : good;
      for (u64 k = 0; k < handed; ++k) o.blocks.push_back(s + k);
      // A half that delivers nothing must not move the highest block.
      if (handed) o.highest = std::max(o.highest, s + handed - 1 + c.offset);
      o.read += handed;
      for (u64 k = 0; k < n; ++k) {
        u64 abs = s + k + c.offset;
        bool failed = isBad(c.bad, abs) || abs >= c.deviceBlocks;
        if (mode == BlockListReaderBase::kResolveErrors && failed) {
          ++o.failed;
          mergeBadRange(bad, {abs, abs, 0, 0});
        }
      }
      // Record mode gives up the rest of the half, readable blocks included: bad block 13 in the
      // half 8 to 15 counts 3 failures and records 13 to 15.
      if (mode == BlockListReaderBase::kRecordErrors && good < n) {
        o.failed += n - good;
        mergeBadRange(bad, {s + good + c.offset, s + n - 1 + c.offset, 0, 0});
      }
    }
  }
  o.bad = bad;
  return o;
}

}  // namespace

TEST(BlockListReader, HandsOutEveryBlockInOrderInBothErrorModes) {
  for (const Case& c : kCases) {
    for (u32 mode : {BlockListReaderBase::kResolveErrors, BlockListReaderBase::kRecordErrors}) {
      SCOPED_TRACE(std::string(c.name) + (mode ? " / record" : " / resolve"));
      Outcome got = runReader(c, mode);
      Outcome want = expected(c, mode, c.bufferBytes / c.blockSize / 2);
      EXPECT_EQ(got.blocks, want.blocks);
      EXPECT_EQ(got.bad, want.bad);
      EXPECT_EQ(got.read, want.read);
      EXPECT_EQ(got.failed, want.failed);
      EXPECT_EQ(got.highest, want.highest);
    }
  }
}

TEST(BlockListReader, EmptyListEndsAtOnceAndHalvesAreNotHandedOutTwice) {
  Rig s = makeDevice(512, 64, 8 * 512, {});
  Ref<BlockListReaderBase> empty = BlockListReaderBase::create(s.dev, ListAreas::create({}), 0, s.buffer, 0, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->next());
  // Asking again after the end must keep answering false.
  EXPECT_FALSE(empty->next());
  EXPECT_EQ(empty->highestBlock(), 0u);

  // Three half-sized ranges: three buffers. While the consumer holds one,
  // the reader (free to run ahead) never writes into it.
  Ref<BlockListReaderBase> r =
      BlockListReaderBase::create(s.dev, ListAreas::create({{0, 3}, {10, 13}, {20, 23}}), 0, s.buffer, 0, nullptr);
  std::vector<u64> firsts;
  while (r->next()) {
    BlockListReaderBase::Area a = r->currentArea();
    firsts.push_back(a.first);
    std::vector<u8> copy(a.data, a.data + a.count * 512);
    // Gives the reading thread time to run ahead, so that an overwrite of the held buffer would
    // show in the comparison with the copy.
    Thd::sleep(20);
    EXPECT_EQ(std::memcmp(copy.data(), a.data, copy.size()), 0);
    EXPECT_EQ(std::memcmp(a.data, s.mem->bytes() + a.first * 512, copy.size()), 0);
  }
  EXPECT_EQ(firsts, (std::vector<u64>{0, 10, 20}));

  // Unusable arguments give no reader.
  EXPECT_FALSE(BlockListReaderBase::create(s.dev, ListAreas::create({}), 0, nullptr, 0, nullptr));
  // One block of 512 bytes cannot be split into two halves of at least a block each.
  EXPECT_FALSE(BlockListReaderBase::create(s.dev, ListAreas::create({}), 0, PMemSlice::create(s.buffer, 0, 512), 0, nullptr));
}

// The device knows the whole buffer, so transfers must add the slice's start of 0x2000; the 0x1000
// bytes make two halves of 4 blocks.
TEST(BlockListReader, ReadsThroughASliceOfTheRegisteredMemory) {
  Rig s = makeDevice(512, 64, 0x4000, {});
  Ref<PMem> slice = PMemSlice::create(s.buffer, 0x2000, 0x1000);
  Ref<BlockListReaderBase> r = BlockListReaderBase::create(s.dev, ListAreas::create({{5, 20}}), 0, slice, 0, nullptr);
  u64 expect = 5;
  while (r->next()) {
    BlockListReaderBase::Area a = r->currentArea();
    EXPECT_GE(a.data, s.buffer->addr(0x2000));
    for (u32 k = 0; k < a.count; ++k, ++expect) EXPECT_EQ(a.data[k * 512], pattern(expect, 0));
  }
  // One past the last block, 20, which proves that all 16 blocks arrived.
  EXPECT_EQ(expect, 21u);
}

TEST(BlockListReader, StopsCleanlyWhenTheConsumerGivesUpEarly) {
  // A slow device and a long list: the consumer takes one buffer and lets
  // the reader go while the thread is reading ahead.
  Rig s = makeDevice(512, 4096, 16 * 512, {{100, 100}});
  s.dev->setDelay(2);
  for (u32 mode : {0u, 1u}) {
    Ref<BlockListReaderBase> r = BlockListReaderBase::create(s.dev, ListAreas::create({{0, 4095}}), 0, s.buffer, mode, nullptr);
    ASSERT_TRUE(r->next());
    EXPECT_EQ(r->currentArea().first, 0u);
    auto t0 = std::chrono::steady_clock::now();
    // Drops the only reference in the middle of the list; the next pass then builds a reader on
    // the same device and buffer.
    r = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  // A reader that was never started goes away as well.
  Ref<BlockListReaderBase> idle = BlockListReaderBase::create(s.dev, ListAreas::create({{0, 10}}), 0, s.buffer, 0, nullptr);
  idle = nullptr;
}
