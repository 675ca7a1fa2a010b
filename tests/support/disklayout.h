// Helpers of the area tests: partition tables written into test devices, a
// sparse device larger than any memory, and the expected form of an area.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/fs/areainfo.h"
#include "platform/core/le.h"
#include "platform/blockdev/blockdev.h"

namespace disklayout {

using namespace Orvane14;

struct TableEntry {
  u32 start;  // relative, as stored
  u32 count;
  u8 type = 0x83;
  u8 boot = 0x00;
};

// Writes a table sector (master or extended boot record) at `lba`. The CHS
// fields carry the marker that says "use the LBA fields", so that the CHS
// plausibility check of the disk stays quiet.
inline void writeTable(BlockDev& dev, u64 lba, const std::vector<TableEntry>& entries, u32 signature = 0) {
  std::vector<u8> sector(dev.blockSize(), 0);
  le::put32(&sector[440], signature);
  ASSERT_LE(entries.size(), 4u);
  u32 i = 0;
  for (const TableEntry& e : entries) {
    u8* p = &sector[446 + 16 * i++];
    p[0] = e.boot;
    p[1] = p[2] = p[3] = 0xFF;
    p[4] = e.type;
    p[5] = p[6] = p[7] = 0xFF;
    le::put32(p + 8, e.start);
    le::put32(p + 12, e.count);
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  ASSERT_EQ(dev.write(lba, 1, sector.data()), 1u);
}

// Reads as zeros wherever nothing was written; holds only what was.
class SparseBlockDev : public BlockDev {
 public:
  static Ref<SparseBlockDev> create(u32 blockSize, u64 blockCount) {
    return Ref<SparseBlockDev>(new SparseBlockDev(blockSize, blockCount));
  }
  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return blockCount_; }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return false; }
  u32 read(u64 block, u32 count, void* buffer) override {
    u32 n = fit(block, count);
    std::lock_guard<std::mutex> g(m_);
    u8* out = static_cast<u8*>(buffer);
    for (u32 i = 0; i < n; ++i) {
      auto it = blocks_.find(block + i);
      if (it == blocks_.end()) std::fill(out + i * blockSize_, out + (i + 1) * blockSize_, u8{0});
      else std::copy(it->second.begin(), it->second.end(), out + i * blockSize_);
    }
    return n;
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    u32 n = fit(block, count);
    std::lock_guard<std::mutex> g(m_);
    const u8* in = static_cast<const u8*>(buffer);
    for (u32 i = 0; i < n; ++i) blocks_[block + i].assign(in + i * blockSize_, in + (i + 1) * blockSize_);
    return n;
  }

 private:
  SparseBlockDev(u32 blockSize, u64 blockCount) : blockSize_(blockSize), blockCount_(blockCount) {}
  u32 fit(u64 block, u32 count) const {
    if (block >= blockCount_) return 0;
    return blockCount_ - block < count ? static_cast<u32>(blockCount_ - block) : count;
  }
  u32 blockSize_;
  u64 blockCount_;
  std::mutex m_;
  std::map<u64, std::vector<u8>> blocks_;
};

// What a test expects of one area. Areas without a file system have fixed
// sizes; a partition's sizes depend on the engine that recognises it, so
// only their order is checked, unless the volume probed as raw.
struct ExpectedArea {
  u32 type;
  u64 tag;
  u64 sectors;  // the area's length on the medium
  const char* label = nullptr;  // for the areas without a file system
  u32 flags = 0;
};

inline void expectAreas(const Ref<TList<AreaInfo>>& list, const std::vector<ExpectedArea>& expected,
                        u32 blockSize, const std::string& what) {
  ASSERT_TRUE(list) << what;
  ASSERT_EQ(list->count(), expected.size()) << what;
  for (u32 i = 0; i < list->count(); ++i) {
    SCOPED_TRACE(what + ", area #" + std::to_string(i));
    AreaInfo a = list->get(i);
    const ExpectedArea& e = expected[i];
    EXPECT_EQ(a.areaType, e.type);
    EXPECT_EQ(a.tagId, e.tag);
    EXPECT_EQ(a.blockSize, blockSize);
    EXPECT_EQ(a.flags, e.flags);
    EXPECT_EQ(a.targetSizes.count(), 0u);
    ASSERT_TRUE(a.label);
    ASSERT_TRUE(a.fileSystemName);
    if (e.type != kAreaPartition) {
      EXPECT_EQ(a.label->str(), e.label);
      EXPECT_EQ(a.currentSize, e.sectors);
      // Space outside the partitions needs no room on a target, except what
      // lies in front of them from sector 0: the table and the boot code.
      EXPECT_EQ(a.minSize, e.tag != 0 ? 0 : e.sectors);
      EXPECT_EQ(a.maxSize, e.sectors);
      EXPECT_EQ(a.maxRecommended, e.sectors);
      EXPECT_TRUE(a.fileSystemName->isEmpty());
      EXPECT_EQ(a.volumeId.count(), 0u);
    } else if (a.fileSystemName->isEmpty()) {
      // Raw: copied whole, never resized.
      EXPECT_EQ(a.currentSize, e.sectors);
      EXPECT_EQ(a.minSize, e.sectors);
      EXPECT_EQ(a.maxSize, e.sectors);
      EXPECT_EQ(a.maxRecommended, e.sectors);
      EXPECT_TRUE(a.label->isEmpty());
      EXPECT_EQ(a.volumeId.count(), 0u);
    } else {
      EXPECT_LE(a.currentSize, e.sectors);
      EXPECT_LE(a.minSize, a.currentSize);
      EXPECT_LE(a.currentSize, a.maxSize);
    }
  }
}

}  // namespace disklayout
