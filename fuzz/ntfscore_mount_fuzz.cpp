// A mutated NTFS volume mounted by the NTFS library from a memory device:
// its records walked, every attribute's data read (a file's data also
// through its attribute list), then (on a writable mount) data written,
// files grown into extension records and cut again, clusters and a record
// allocated and all flushed. A corrupt volume must give null or an answer,
// never a crash.
//
// The input lists the sectors of a 2 MiB volume that are not zero, as
// (u16 sector, 512 bytes) pairs; the seeds are small mkntfs volumes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntfscore/ntdir.h"
#include "ntfscore/ntfilesystem.h"
#include "ntfscore/ntvolume.h"
#include "fuzz/fuzz_devices.h"
#include "platform/blockdev/mem_blockdev.h"

using namespace Orvane14;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr u32 kBlock = 512;
  constexpr u64 kBlocks = 4096;
  static Ref<MemBlockDev> dev = MemBlockDev::create(kBlock, kBlocks);
  fuzzing::fillFromSectorPairs(*dev, data, size);
  const bool writable = size > 0 && (data[0] & 1);
  Ref<NTFileSystem> fs = NTFileSystem::mountVolume(Ref<BlockDev>(dev.get()), writable);
  if (!fs) fs = NTFileSystem::mountVolume(Ref<BlockDev>(dev.get()), false);
  if (!fs) return 0;
  (void)fs->label();
  (void)fs->usedClusters();
  Ref<NtMft> mft = fs->volume()->mftRef();
  std::vector<u8> buf(1 << 20);
  for (u32 n = 0; n < 48 && n < mft->recordCount(); ++n) {
    Ref<NtRecord> rec = NtRecord::open(mft, n);
    if (!rec) continue;
    for (u32 type : {ntfs::kAttrStandardInformation, ntfs::kAttrFileName, ntfs::kAttrData, ntfs::kAttrIndexRoot,
                     ntfs::kAttrIndexAllocation, ntfs::kAttrBitmap}) {
      for (u32 i = 0; i < 2; ++i) {
        Ref<NtAttribute> a = rec->attribute(type, i);
        if (!a) break;
        const u64 got = a->readBytes(0, buf.size(), buf.data());
        if (got > buf.size() || got > a->dataSize()) __builtin_trap();
        (void)a->readBytes(a->dataSize() / 3, 5000, buf.data());
        if (writable && n >= 24 && type == ntfs::kAttrData && a->dataSize()) {
          std::memset(buf.data(), 0x5A, 3000);
          (void)a->writeBytes(a->dataSize() / 2, 3000, buf.data());
          const auto& b = a->bytes();
          if (rec->setAttribute(type, b.data(), static_cast<u32>(b.size()), i)) (void)rec->write();
        }
      }
    }
    if (rec->hasList()) {
      std::vector<ntfs::AttributeListEntry> entries;
      (void)rec->listEntries(&entries);
      if (Ref<NtAttribute> whole = rec->attributeListed(ntfs::kAttrData)) {
        const u64 got = whole->readBytes(0, buf.size(), buf.data());
        if (got > buf.size() || got > whole->dataSize()) __builtin_trap();
      }
    }
    if (writable && n >= 24) {
      // Grown past what the record holds, written, then cut back.
      Ref<NtDataStream> s = NtDataStream::open(mft, n);
      if (s && s->size() < (64u << 10)) {
        const u64 had = s->size();
        if (s->setSize(had + 40000)) {
          std::memset(buf.data(), 0xA5, 40000);
          (void)s->write(had, 40000, buf.data());
          (void)s->setSize(had / 2);
        }
      }
    }
  }
  if (writable) {
    if (NtClusterBitmap* bm = mft->bitmap()) {
      const NtExtent e = bm->allocate(7, false);
      if (e.length && e.start + e.length > bm->totalClusters()) __builtin_trap();
      if (e.length) (void)bm->markFree(e.start, e.length);
    }
    Ref<NtRecord> r = NtRecord::createNew(mft);
    if (r) (void)r->write();
    (void)fs->flush();
  }
  return 0;
}
