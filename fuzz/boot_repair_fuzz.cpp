// Boot repair over mutated disks: every step of a run on the whole disk and
// on each partition, the proposed settings, the activator, the decider and
// finally the wipe, on a sparse memory device.
//
// The input is a u32 block count (cut to 2^18 blocks; its top bit set:
// blocks of 4096 bytes, else 512) followed by any number of (u32 block,
// 512 bytes) records, each filling the first 512 bytes of its block; blocks
// no record names read as zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "bootrepair/mbrhelper.h"
#include "bootrepair/partactivator.h"
#include "engine/enginelog.h"
#include "engine/le.h"
#include "engine/partition/disk.h"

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
      if (it == blocks.end()) std::memset(out + size_t{n} * blockSize_, 0, blockSize_);
      else std::memcpy(out + size_t{n} * blockSize_, it->second.data(), blockSize_);
    }
    return n;
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    const u8* in = static_cast<const u8*>(buffer);
    u32 n = 0;
    for (; n < count && block + n < count_; ++n) {
      // Zeros need no storage: a wipe of a large device stays small.
      bool zero = true;
      for (u32 i = 0; i < blockSize_ && zero; ++i) zero = in[size_t{n} * blockSize_ + i] == 0;
      if (zero) blocks.erase(block + n);
      else blocks[block + n].assign(in + size_t{n} * blockSize_, in + size_t{n + 1} * blockSize_);
    }
    return n;
  }

 private:
  SparseDev(u64 count, u32 size) : blockSize_(size), count_(count) {}
  const u32 blockSize_;
  u64 count_;
};

MbrHelperOptions everyStep(u32 mode) {
  MbrHelperOptions o;
  o.adjustPartitionType = o.resizePartition = o.adjustMBRCHS = 1;
  o.adjustBSOffset = o.adjustBSCHS = o.patchLBA = o.changeTargetVolumeID = 1;
  o.partitionType = 0x07;
  o.newSize = 100;
  o.chsMode = mode;
  for (u32 i = 0; i < 4; ++i) o.chsCylinders[i] = 1024, o.chsHeads[i] = 255, o.chsSectors[i] = 63;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    MbrHelper::seedRandom(1);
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
  std::vector<u64> starts;
  if (Ref<Disk> disk = Disk::create(dev, String::create())) {
    for (u32 i = 0; i < disk->partitionCount() && i < 8; ++i)
      if (Ref<Partition> p = disk->partition(i)) starts.push_back(p->startSector());
    PartActivator activator(disk);
    (void)activator.activated();
    (void)activator.activate(data[size - 1] % 6);
  }
  (void)MbrHelper::process(nullptr, Medium::createWhole(dev), everyStep(size % 5));
  for (u64 s : starts) {
    (void)MbrHelper::process(nullptr, Medium::create(dev, s, nullptr), everyStep(3));
    u32 type = 0;
    u64 sectors = 0;
    MbrHelper::getRecommendedSettings(nullptr, Medium::create(dev, s, nullptr), &type, &sectors);
    PartDecider decider(Medium::create(dev, s, nullptr)->device());
    (void)decider.winPartition();
  }
  PartDecider whole(dev);
  (void)whole.bootPartition();
  if (!starts.empty()) MbrHelper::annihilateDiskStructures(Medium::create(dev, starts[0], nullptr));
  MbrHelper::annihilateDiskStructures(Medium::createWhole(dev));
  (void)MbrHelper::removeMediaDirect(Medium::createWhole(dev));
  EngineLog::instance()->setLevel(0);
  return 0;
}
