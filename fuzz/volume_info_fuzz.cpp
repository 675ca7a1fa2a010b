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

#include "engine/enginelog.h"
#include "engine/fs/volumeinfo.h"
#include "fuzz/fuzz_devices.h"

using namespace Orvane14;

namespace {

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
  Ref<fuzzing::SparseDev> dev = fuzzing::sparseDevFromRecords(data, size);
  if (!dev) return 0;
  const u64 count = dev->blockCount();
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
  // Describing a volume never writes to it.
  if (dev->writeCalls != 0) std::abort();
  return 0;
}
