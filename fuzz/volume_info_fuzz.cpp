// Volume information as outside input: a mutated FAT, NTFS or ext volume on
// a sparse memory device is described, and the sector runs of its files
// are collected by patterns that walk every directory (the walk must end
// on a volume whose directories lead back into themselves, and every run
// must lie inside the device).
//
// The input is a u32 block count (cut to 2^18 blocks; its top bit set:
// blocks of 4096 bytes, else 512) followed by any number of (u32 block,
// 512 bytes) records, each filling the first 512 bytes of its block; blocks
// no record names read as zeros. Nothing is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fs/volumeinfo.h"
#include "engine/le.h"

using namespace Orvane14;

namespace {

constexpr u32 kRecord = 512;
constexpr u64 kMaxBlocks = u64{1} << 18;

class SparseDev : public BlockDev {
 public:
  static Ref<SparseDev> create(u64 blocks, u32 size) { return Ref<SparseDev>(new SparseDev(blocks, size)); }
  std::map<u64, std::vector<u8>> blocks;

  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return count_; }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return false; }
  u32 read(u64 block, u32 count, void* buffer) override {
    u8* out = static_cast<u8*>(buffer);
    u32 n = 0;
    for (; n < count && block + n < count_; ++n) {
      auto it = blocks.find(block + n);
      if (it == blocks.end()) {
        std::memset(out + size_t{n} * blockSize_, 0, blockSize_);
      } else {
        std::memcpy(out + size_t{n} * blockSize_, it->second.data(), blockSize_);
      }
    }
    return n;
  }
  // Describing a volume never writes to it.
  u32 write(u64, u32, const void*) override { std::abort(); }

 private:
  SparseDev(u64 count, u32 size) : blockSize_(size), count_(count) {}
  const u32 blockSize_;
  u64 count_;
};

void checkRuns(const Ref<TList<SectorRun>>& runs, u64 blocks) {
  if (!runs) return;
  for (const SectorRun& r : *runs) {
    if (r.start >= blocks || r.count > blocks - r.start) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    EngineLog::instance()->setLevel(0);
    return true;
  }();
  (void)quiet;
  if (size < 4) return 0;
  const u32 head = le::get32(data);
  const u32 blockSize = (head & 0x80000000) ? 4096 : 512;
  u64 count = head & 0x7FFFFFFF;
  if (count == 0) count = 1;
  if (count > kMaxBlocks) count = kMaxBlocks;
  Ref<SparseDev> dev = SparseDev::create(count, blockSize);
  for (size_t pos = 4; pos + 4 + kRecord <= size; pos += 4 + kRecord) {
    std::vector<u8>& b = dev->blocks[le::get32(data + pos) % count];
    b.assign(blockSize, 0);
    std::memcpy(b.data(), data + pos + 4, kRecord);
  }
  Ref<VolumeInfo> info = VolumeInfo::createFromDevice(dev);
  if (!info) std::abort();
  (void)info->label();
  (void)info->fileSystemName();
  (void)info->totalSectors();
  (void)info->freeSectors();
  (void)info->isDirty();
  (void)info->exists(String::create("/bootmgr"));
  u32 error = 0;
  for (const char* pattern : {"/", "/*/*", "/*.SYS", "/pagefile.sys"}) {
    checkRuns(info->fileExtents(String::create(pattern), &error), count);
  }
  return 0;
}
