// Partition tables as outside input: the MBR and every EBR the chain names,
// read by the one decoder, the host's volume list and the engine's disk.
// Input: one byte choosing the medium (its size and block size), then any
// number of (u64 sector, 512 bytes) records written at those sectors of a
// sparse medium, so that chains can lead to sectors anywhere, past 2^32
// included. Beside memory errors, a finding is an accepted partition that
// breaks a rule of the decoder, or a reader that disagrees with another.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "engine/enginelog.h"
#include "engine/partition/disk.h"
#include "platform/blockdev/partition_table.h"
#include "platform/text/stdio.h"

using namespace Orvane14;

namespace {

class Discard : public OutStrm {
 public:
  u32 write(const void*, u32 len) override { return len; }
};

class SparseMedium : public BlockDev {
 public:
  SparseMedium(u64 blocks, u32 blockSize) : blocks_(blocks), blockSize_(blockSize) {}
  void put(u64 block, const u8* data, u32 len) {
    std::vector<u8>& b = data_[block];
    b.assign(blockSize_, 0);
    std::memcpy(b.data(), data, std::min(len, blockSize_));
  }
  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return blocks_; }
  u32 read(u64 block, u32 count, void* buffer) override {
    u32 done = 0;
    for (; done < count && block < blocks_ && block + done < blocks_; ++done) {
      u8* dst = static_cast<u8*>(buffer) + size_t{done} * blockSize_;
      auto it = data_.find(block + done);
      if (it == data_.end()) std::memset(dst, 0, blockSize_);
      else std::memcpy(dst, it->second.data(), blockSize_);
    }
    return done;
  }
  u32 write(u64, u32, const void*) override { return 0; }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return true; }

 private:
  u64 blocks_;
  u32 blockSize_;
  std::map<u64, std::vector<u8>> data_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    StdIO::setStdOut(Ref<OutStrm>(new Discard()));
    EngineLog::instance()->setLevel(0);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  static const u64 kBlocks[] = {2048, 1u << 20, (u64{1} << 32) + 4096, u64{1} << 33};
  static const u32 kBlockSizes[] = {512, 4096};
  const u64 blocks = kBlocks[data[0] & 3];
  const u32 bs = kBlockSizes[(data[0] >> 2) & 1];
  Ref<SparseMedium> dev(new SparseMedium(blocks, bs));
  constexpr size_t kRecord = 8 + 512;
  for (size_t pos = 1; pos + kRecord <= size && pos < 1 + 512 * kRecord; pos += kRecord) {
    u64 sector = 0;
    for (int k = 0; k < 8; ++k) sector |= u64{data[pos + k]} << (8 * k);
    dev->put(sector % blocks, data + pos + 8, 512);
  }

  const PartitionTable::Scan scan = PartitionTable::decode(*dev);
  check(scan.tablesRead <= PartitionTable::kMaxTableSectors);
  std::vector<std::pair<u64, u64>> decoded;
  for (const MbrCandidate& c : scan.entries) {
    if (!c.accepted()) continue;
    check(c.start < MbrLayout::kReach && c.start < blocks && c.count <= blocks - c.start);
    check(c.start != c.tableSector);
    if (c.link) continue;
    check(c.count > 0);
    for (const auto& [s, n] : decoded) check(c.start + c.count <= s || s + n <= c.start);
    decoded.emplace_back(c.start, c.count);
  }
  std::sort(decoded.begin(), decoded.end());

  std::vector<std::pair<u64, u64>> listed;
  for (const PartitionEntry& e : PartitionTable::read(*dev)) listed.emplace_back(e.start, e.length);
  std::sort(listed.begin(), listed.end());
  check(listed == decoded);

  Ref<Disk> disk = Disk::create(Ref<BlockDev>(dev.get()), String::create((data[0] & 16) ? "IDE0" : "USB0"));
  check(bool(disk));
  for (bool withLinks : {false, true}) {
    if (withLinks) disk->scan(true);
    std::vector<std::pair<u64, u64>> engine;
    for (u32 i = 0; i < disk->partitionCount(); ++i) {
      Ref<Partition> p = disk->partition(i);
      check(u64{p->startSector()} + p->blockCount() <= blocks);
      if (!p->isExtended()) engine.emplace_back(p->startSector(), p->blockCount());
      (void)p->description();
    }
    std::sort(engine.begin(), engine.end());
    check(engine == decoded);
  }
  return 0;
}
