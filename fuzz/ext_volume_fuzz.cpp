// ext volumes as outside input: the superblock, the group descriptors, the
// block bitmaps and the bad-blocks inode with its indirect blocks or extent
// tree. The input is the first 8 KiB of a 1 MiB memory volume, then any
// number of (u16 sector, 512 bytes) pairs placed on it, so that bitmaps and
// tree nodes can sit where the descriptors point. The used blocks are
// walked with and without bridging, and the whole-volume walk once.
// Inputs that once took seconds (descriptors of a few thousand groups
// pointing at block 0) are kept in fuzz/cases/ext_volume/.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/ext/ext2filesystem.h"
#include "engine/fs/fsrecognisers.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

namespace {

void walk(FileSystem& fs, bool usedOnly, u64 sectors) {
  fs.reset(usedOnly);
  BlockArea r;
  u64 previous = kAllOnes64;
  // Ranges ascend and are disjoint, so a volume of n sectors has at most n.
  for (u64 n = 0; fs.next(&r); ++n) {
    if (r.first > r.last || (previous != kAllOnes64 && r.first <= previous) || n > sectors) __builtin_trap();
    previous = r.last;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr u32 kSector = 512;
  constexpr u64 kSectors = 2048;
  constexpr size_t kHead = 8192;
  static Ref<MemBlockDev> dev = MemBlockDev::create(kSector, kSectors);
  std::memset(dev->bytes(), 0, dev->byteCount());
  std::memcpy(dev->bytes(), data, size < kHead ? size : kHead);
  for (size_t pos = kHead; pos + 2 + kSector <= size; pos += 2 + kSector) {
    u64 sector = (data[pos] | (u64(data[pos + 1]) << 8)) % kSectors;
    std::memcpy(dev->bytes() + sector * kSector, data + pos + 2, kSector);
  }
  FileSystemInfo info;
  (void)checkExtSuperblock(dev->bytes(), static_cast<u32>(size < kHead ? size : kHead), &info);
  Ref<FileSystem> fs = openExtFileSystem(Ref<BlockDev>(dev.get()));
  if (!fs) return 0;
  const u64 sectors = fs->sizeSectors();
  u64 lo = 0, rec = 0, hi = 0;
  (void)fs->getSizes(&lo, &rec, &hi);
  if (lo > sectors) __builtin_trap();
  (void)fs->label();
  walk(*fs, true, sectors);
  // Every bit of a volume's bitmaps is looked at once per walk; a second
  // walk without bridging only for volumes that claim no more than 1 GiB.
  if (sectors <= (u64{1} << 21)) {
    fs->setMaxGap(0);
    walk(*fs, true, sectors);
  }
  walk(*fs, false, sectors);
  return 0;
}
