// FAT volumes as outside input: a mutated volume on a sparse memory device
// is opened for writing, its used areas walked, its directories listed, its
// files read, written and cut, a file and a directory created. Before
// that, the volume is copied through its offset provider to a smaller or
// larger target (a FAT16 volume may become FAT32 on the way), which is then
// fixed up: the walk and the rewrite of mutated directory trees. The FAT
// checks (every copy's used clusters, the active copy of a FAT32 with
// mirroring off, cross-linked, looping and out-of-range chains) run on the
// way, and on their own for the sizes they allow.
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
#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fat/fatbootcode.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatoffsetprovider.h"
#include "engine/fat/fatvolume.h"
#include "engine/fs/filesystem.h"
#include "fuzz/fuzz_devices.h"

using namespace Orvane14;

namespace {

using fuzzing::SparseDev;
using fuzzing::sparseDevFromRecords;

void exercise(const Ref<FATFileSystemBase>& v) {
  v->reset(true);
  BlockArea r;
  for (u32 k = 0; k < 4096 && v->next(&r); ++k) {
  }
  v->reset(false);
  while (v->next(&r)) {
  }
  (void)v->freeSectors();
  // The FAT checks: damage found, the minimum they set, and what a larger
  // or smaller target would be laid out as.
  (void)v->health();
  u64 minSize = 0, maxRecommended = 0, maxPossible = 0;
  (void)v->getSizes(&minSize, &maxRecommended, &maxPossible);
  (void)v->targetLayout(v->sizeSectors() * 3, 2048);
  (void)v->targetLayout(minSize, 1024ull * 255 * 63);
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
  Ref<SparseDev> dev = sparseDevFromRecords(data, size);
  if (!dev) return 0;
  const u32 blockSize = dev->blockSize();
  const u64 count = dev->blockCount();
  std::vector<u8> boot(blockSize);
  dev->read(0, 1, boot.data());
  FileSystemInfo info;
  (void)isFileSystemBootSector(boot.data(), blockSize, &info);
  u8 loader[fat::kLoaderNameLength];
  if (blockSize >= 512 && fat::hasBootCode(boot.data(), fat::bs::kBootCode16))
    (void)fat::findLoaderName(boot.data(), fat::bs::kBootCode16, loader);
  copyAndFix(dev, std::max<u64>(1, count * (1 + data[size - 1] % 10) / 2));
  Ref<FATFileSystemBase> v = openFatFileSystem(dev, FatAccess::Write);
  if (v) exercise(v);
  return 0;
}
