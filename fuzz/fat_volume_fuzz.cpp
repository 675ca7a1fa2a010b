// FAT volumes as outside input: a mutated volume on a sparse memory device
// is opened for writing, its used areas walked, its directories listed, its
// files read, written and cut, a file and a directory created. Before
// that, the volume is copied through its offset provider to a smaller or
// larger target (a FAT16 volume may become FAT32 on the way), which is then
// fixed up: the walk and the rewrite of mutated directory trees.
//
// The last byte of the input chooses the target's size: (1 + byte % 10) / 2
// times the source's.
//
// The input is a u32 block count (cut to 2^18 blocks; its top bit set:
// blocks of 4096 bytes, else 512) followed by any number of (u32 block,
// 512 bytes) records, each filling the first 512 bytes of its block; blocks
// no record names read as zeros. A FAT32 volume of 33 MiB is a few dozen
// records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatoffsetprovider.h"
#include "engine/fat/fatvolume.h"
#include "engine/fs/filesystem.h"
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
  u32 write(u64 block, u32 count, const void* buffer) override {
    const u8* in = static_cast<const u8*>(buffer);
    u32 n = 0;
    for (; n < count && block + n < count_; ++n) {
      std::vector<u8>& b = blocks[block + n];
      b.assign(in + size_t{n} * blockSize_, in + size_t{n + 1} * blockSize_);
    }
    return n;
  }

 private:
  SparseDev(u64 count, u32 size) : blockSize_(size), count_(count) {}
  const u32 blockSize_;
  u64 count_;
};

void exercise(const Ref<FATFileSystemBase>& v) {
  v->reset(true);
  BlockArea r;
  for (u32 k = 0; k < 4096 && v->next(&r); ++k) {
  }
  v->reset(false);
  while (v->next(&r)) {
  }
  (void)v->freeSectors();
  (void)v->label();
  u8 id[4];
  (void)v->getVolumeId(id, 4);

  std::vector<std::string> dirs{""};
  std::vector<u8> buf(16384);
  u64 budget = 1 << 20;  // bytes read in all
  for (size_t d = 0; d < dirs.size() && d < 16; ++d) {
    Ref<FatDirectory> dir = v->openDirectory(String::create(dirs[d]), 0);
    if (!dir) continue;
    FatEntryInfo info;
    for (u32 i = 0; i < 48 && dir->entryInfo(i, &info); ++i) {
      std::string rel = dirs[d].empty() ? info.name->str() : dirs[d] + "/" + info.name->str();
      if (!info.isFile) {
        if (dirs.size() < 16) dirs.push_back(rel);
        continue;
      }
      Ref<FatFile> f = v->openFile(String::create(rel), kFatOpenWrite);
      if (!f) continue;
      for (u32 n; budget > 0 && (n = f->read(buf.data(), static_cast<u32>(buf.size()))) > 0;)
        budget = n > budget ? 0 : budget - n;
      f->write("more", 4);
      f->seek(1, false);
      f->truncate();
    }
  }
  if (Ref<FatFile> f = v->openFile(String::create("new file name.bin"), kFatOpenWrite | kFatOpenCreate)) {
    std::memset(buf.data(), 0x5A, buf.size());
    f->write(buf.data(), static_cast<u32>(buf.size()));
  }
  (void)v->openDirectory(String::create("a new directory"), kFatOpenCreate);
  (void)v->flush();
}

// The source's written blocks copied where the provider places them onto
// a target of `targetBlocks`, which is then fixed up.
void copyAndFix(const Ref<SparseDev>& dev, u64 targetBlocks) {
  Ref<FATFileSystemBase> v = openFatFileSystem(dev);
  if (!v) return;
  Ref<FATOffsetProvider> p = refCast<FATOffsetProvider>(v->createOffsetProvider(0, targetBlocks));
  v = nullptr;
  if (!p) return;
  Ref<SparseDev> target = SparseDev::create(targetBlocks, dev->blockSize());
  for (const auto& [block, bytes] : dev->blocks) {
    const OffsetMapping m = p->map(block);
    if (m.count == 0) std::abort();
    if (m.delta == OffsetProvider::kNotCopied) continue;
    const s64 at = static_cast<s64>(block) + m.delta;
    if (at >= 0 && static_cast<u64>(at) < targetBlocks) target->blocks[static_cast<u64>(at)] = bytes;
  }
  (void)p->fixupTarget(target, nullptr);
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
    u64 block = le::get32(data + pos) % count;
    std::vector<u8>& b = dev->blocks[block];
    b.assign(blockSize, 0);
    std::memcpy(b.data(), data + pos + 4, kRecord);
  }
  std::vector<u8> boot(blockSize);
  dev->read(0, 1, boot.data());
  FileSystemInfo info;
  (void)isFileSystemBootSector(boot.data(), blockSize, &info);
  copyAndFix(dev, std::max<u64>(1, count * (1 + data[size - 1] % 10) / 2));
  Ref<FATFileSystemBase> v = openFatFileSystem(dev, FatAccess::Write);
  if (v) exercise(v);
  return 0;
}
