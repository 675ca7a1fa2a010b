#include "bootrepair/bootsectorio.h"

#include <algorithm>

#include "engine/io/blockviews.h"
#include "platform/core/le.h"
#include "platform/text/stdio.h"

namespace Orvane14::bootrepair {

namespace {
using bootsector::kBytesPerSector;
}  // namespace

void trace(u32 line) { StdIO::stdOutPrinter()->print(".\\vortaly.mbrhelper : ").print(line).endl(); }

FileSystemType probeType(const Ref<BlockDev>& dev, bool writable, Ref<FileSystem>* out) {
  Ref<BlockDev> window = WindowBlockDev::create(dev, writable, 0, kAllOnes64);
  if (!window) return kFsNone;
  Ref<FileSystem> fs = probeFileSystem(window);
  const FileSystemType type = fs ? fs->fileSystemType() : kFsNone;
  if (out) *out = fs;
  return type;
}

u64 fileSystemSectors(BlockDev& dev, FileSystemType type, const Ref<FileSystem>& fs) {
  u64 sectors = fs ? fs->sizeSectors() : 0;
  if (type != kFsNtfs) return sectors;
  std::vector<u8> boot = blockBuffer(dev);
  if (!boot.empty() && readBlock(dev, 0, boot, "boot sector") &&
      le::get16(&boot[kBytesPerSector]) == dev.blockSize()) {
    const u64 total = le::get64(&boot[bootsector::kNtfsTotalSectors]);
    if (total < kAllOnes64) sectors = std::max(sectors, total + 1);
  }
  return sectors;
}

VolumeStartResult setVolumeStart(const Ref<BlockDev>& volume, u64 absoluteStart) {
  if (!volume) return VolumeStartResult::kNotFatOrNtfs;
  return bootsector::setVolumeStart(*volume, probeType(volume, false), absoluteStart);
}

}  // namespace Orvane14::bootrepair
