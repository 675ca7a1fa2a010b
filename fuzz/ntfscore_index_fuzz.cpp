// A mutated NTFS volume mounted read-only by the NTFS library: every
// directory walked through the file-system interface from the root (index
// roots, index blocks, names), every file read whole and its extents
// followed; then every directory record's index listed, each listed name
// looked up again and its block bitmap scanned. A corrupt volume must give
// errors, never a crash or a hang.
//
// The input lists the sectors of a 2 MiB volume that are not zero, as
// (u16 sector, 512 bytes) pairs; the seeds are small mkntfs volumes with
// enough names in the root for index blocks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ntfscore/ntdir.h"
#include "ntfscore/ntfilesystem.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

namespace {

struct Walk {
  FileSys& fs;
  std::vector<u8> buf = std::vector<u8>(1 << 16);
  u32 visits = 0;

  void file(const std::string& path) {
    const u32 h = fs.open(String::create(path), FileSys::fsTypeFile, false);
    if (!h) return;
    const u64 size = fs.size(h);
    for (u64 at = 0; at < size && at < (4u << 20);) {
      const u32 n = fs.read(h, MemAddr::of(buf.data()), at, static_cast<u32>(buf.size()));
      if (n == 0) break;
      if (n > buf.size()) __builtin_trap();
      at += n;
    }
    if (Ref<FSExtentEnumerator> x = fs.extents(h))
      for (u32 i = 0; i < 100000 && x->next(2); ++i) (void)x->length();
    (void)fs.entryInfo(h);
    fs.close(h);
  }

  void directory(const std::string& path, u32 depth) {
    const u32 h = fs.open(String::create(path), FileSys::fsTypeDirectory, false);
    if (!h) return;
    const u32 n = fs.entryCount(h);
    for (u32 i = 0; i < n && visits < 4000; ++i, ++visits) {
      Ref<FSEntryInfo> e = fs.entryInfoAt(h, i);
      if (!e) __builtin_trap();
      const std::string child = (path == "/" ? path : path + "/") + e->name()->str();
      if (e->type() == FileSys::fsTypeDirectory) {
        if (depth < 6) directory(child, depth + 1);
      } else {
        file(child);
      }
      (void)fs.openHandleOf(h, e->name());
    }
    fs.close(h);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr u32 kBlock = 512;
  constexpr u64 kBlocks = 4096;
  static Ref<MemBlockDev> dev = MemBlockDev::create(kBlock, kBlocks);
  std::memset(dev->bytes(), 0, dev->byteCount());
  for (size_t pos = 0; pos + 2 + kBlock <= size; pos += 2 + kBlock) {
    const u64 sector = (data[pos] | (u64{data[pos + 1]} << 8)) % kBlocks;
    std::memcpy(dev->bytes() + sector * kBlock, data + pos + 2, kBlock);
  }
  Ref<NTFileSystem> fs = NTFileSystem::mountVolume(Ref<BlockDev>(dev.get()), false);
  if (!fs) return 0;
  Walk walk{*fs};
  walk.directory("/", 0);
  Ref<NtMft> mft = fs->volume()->mftRef();
  for (u32 n = 0; n < 64 && n < mft->recordCount(); ++n) {
    Ref<NtDir> dir = NtDir::open(mft, n);
    if (!dir) continue;
    std::vector<NtIndexEntry> all;
    if (dir->list(&all))
      for (const NtIndexEntry& e : all) {
        // A damaged tree may be out of order: the name need not be found.
        NtIndexEntry again;
        if (dir->lookup(e.name, &again) && again.name != e.name) __builtin_trap();
      }
    (void)dir->index().count();
    // The block bitmap, read whole.
    if (NtAttribute* bits = dir->index().bitmapAttribute()) {
      const u64 n = std::min<u64>(bits->dataSize(), walk.buf.size());
      if (bits->readBytes(0, n, walk.buf.data()) > n) __builtin_trap();
    }
  }
  return 0;
}
