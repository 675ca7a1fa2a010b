// A restored partition table as outside input: the four entries of a
// sector 0 brought by an image and the chain of extended boot records they
// name on the target, pruned to the partitions that were restored.
// Input: 64 bytes of entries, one byte n, n u32 restored starts, then any
// number of (u32 sector, 512 bytes) records written at those sectors of a
// sparse target of 2^33 sectors. Beside memory errors, a finding is a
// primary entry left that names no restored partition, or a write past
// the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "engine/enginelog.h"
#include "imaging/tasks/restoretask.h"
#include "platform/core/le.h"

using namespace Orvane14;

namespace {

class Discard : public OutStrm {
 public:
  u32 write(const void*, u32 len) override { return len; }
};

class SparseTarget : public BlockDev {
 public:
  static constexpr u64 kBlocks = u64{1} << 33;
  void put(u64 block, const u8* data) { data_[block].assign(data, data + 512); }
  u32 blockSize() override { return 512; }
  u64 blockCount() override { return kBlocks; }
  u32 read(u64 block, u32 count, void* buffer) override {
    u32 done = 0;
    for (; done < count && block + done < kBlocks; ++done) {
      u8* dst = static_cast<u8*>(buffer) + size_t{done} * 512;
      auto it = data_.find(block + done);
      if (it == data_.end()) std::memset(dst, 0, 512);
      else std::memcpy(dst, it->second.data(), 512);
    }
    return done;
  }
  u32 write(u64 block, u32 count, const void* buffer) override {
    if (block >= kBlocks || count > kBlocks - block) std::abort();
    for (u32 i = 0; i < count; ++i) put(block + i, static_cast<const u8*>(buffer) + size_t{i} * 512);
    return count;
  }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return true; }

 private:
  std::map<u64, std::vector<u8>> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    EngineLog::instance()->setOutput(0, Ref<OutStrm>(new Discard()));
    return true;
  }();
  (void)quiet;
  if (size < 65) return 0;
  u8 entries[64];
  std::memcpy(entries, data, 64);
  size_t at = 64;
  const u32 n = data[at++];
  std::vector<u64> restored;
  for (u32 i = 0; i < n && at + 4 <= size; ++i, at += 4) restored.push_back(le::get32(data + at));
  Ref<SparseTarget> target(new SparseTarget());
  for (; at + 4 + 512 <= size; at += 4 + 512) target->put(le::get32(data + at), data + at + 4);
  ImageRestoreTask::pruneRestoredPartitionTable(restored, entries, target);
  // Every primary entry left names a restored partition.
  for (u32 i = 0; i < 4; ++i) {
    const u8* e = entries + i * 16;
    if (e[4] == 0 || e[4] == 0x05 || e[4] == 0x0F || e[4] == 0x85) continue;
    bool found = false;
    for (u64 r : restored) found = found || r == le::get32(e + 8);
    if (!found) std::abort();
  }
  return 0;
}
