#include "engine/fs/copysource.h"

#include "engine/io/blockviews.h"
#include "engine/enginelog.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/mediumdevice.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"

namespace Orvane14 {

// ---- CopySourceBase ----

Ref<CopySourceDevice> CopySourceBase::asDevice() { return nullptr; }

Ref<CopySourceImage> CopySourceBase::asImage() { return nullptr; }

bool CopySourceBase::hasMbr() { return mbr_ && mbr_->valid(); }

u32 CopySourceBase::diskSignature() { return hasMbr() ? mbr_->diskSignature() : 0; }

u64 CopySourceBase::partitionStart(u32 index) {
  return index < partitionStarts_.size() ? partitionStarts_[index] : 0;
}

// ---- CopySourceDevice ----

namespace {

// An area that holds no file system: the boot area, a gap or the trailing
// sectors. None of them can be resized. Gaps and the trailing sectors hold
// nothing that must be copied, so they need no room on a target (minimum
// 0); what lies in front of the partitions from sector 0 holds the table
// and the boot code, whatever it is called.
AreaInfo plainArea(u64 first, u64 sectors, const char* label, u32 type, u32 blockSize) {
  AreaInfo a;
  a.currentSize = a.minSize = a.maxSize = a.maxRecommended = sectors;
  if (type == kAreaGap && first != 0) a.minSize = 0;
  a.label = String::create(label);
  a.flags = 0;
  a.fileSystemName = String::create();
  a.tagId = first;
  a.areaType = type;
  a.blockSize = blockSize;
  return a;
}

bool isDataPartition(Partition& p) { return p.isPrimary() || p.isLogical(); }

// The area of the volume that fills `volume`, measured by the file system
// probed on it.
AreaInfo volumeArea(Ref<BlockDev> volume) {
  Ref<FileSystem> fs = probeFileSystem(volume);
  AreaInfo a;
  u32 idLength = fs->volumeIdLength();
  if (idLength > 0) {
    a.volumeId.resize(idLength);
    // An id that cannot be read is left out rather than reported as zeros.
    if (!fs->getVolumeId(a.volumeId.data(), idLength)) a.volumeId.clear();
  }
  a.currentSize = fs->sizeSectors();
  u64 minSize = 0, maxRecommended = 0, maxSize = 0;
  if (!fs->getSizes(&minSize, &maxRecommended, &maxSize)) minSize = maxRecommended = maxSize = a.currentSize;
  a.minSize = minSize;
  a.maxRecommended = maxRecommended;
  a.maxSize = maxSize;
  a.label = fs->label();
  if (!a.label) a.label = String::create();
  a.flags = 0;
  a.fileSystemName = fileSystemTypeName(fs->fileSystemType());
  a.tagId = kAllOnes64;
  a.areaType = kAreaPartition;
  a.blockSize = volume ? volume->blockSize() : 0;
  return a;
}

}  // namespace

Ref<Disk> sourcePartitionTable(const Ref<Medium>& medium, const Ref<BlockDev>& device) {
  if (!medium || !device || medium->volumeOffset() != kAllOnes64) return nullptr;
  const u32 bs = device->blockSize();
  if (bs != 0 && bs <= PartitionTable::kMaxBlockSize) {
    std::vector<u8> sector(bs);
    if (device->read(0, 1, sector.data()) == 1 && isFileSystemBootSector(sector.data(), bs, nullptr)) {
      elog(kLogInfo)->print("Block 0 holds a file system's boot sector: the drive has no partition table").endl();
      return nullptr;
    }
  }
  return Disk::create(device, String::create());
}

Ref<CopySourceDevice> CopySourceDevice::create(Ref<Medium> medium) {
  if (!medium || !medium->device()) {
    elog(kLogError)->print("Copy source without a device").endl();
    return nullptr;
  }
  u32 blockSize = medium->device()->blockSize();
  Ref<CopySourceDevice> source(new CopySourceDevice(std::move(medium), blockSize));
  source->readFirstSector();
  source->collectPartitionStarts();
  return source;
}

CopySourceDevice::CopySourceDevice(Ref<Medium> medium, u32 blockSize)
    : CopySourceBase(kCopySourceDevice, blockSize), medium_(std::move(medium)) {}

// Block 0 of the whole drive, also when the medium names a volume on it. A
// sector that cannot be read counts as a disk without a table: the buffer
// would hold nothing that came from the disk.
void CopySourceDevice::readFirstSector() {
  if (blockSize_ == 0) return;
  std::vector<u8> sector(blockSize_);
  if (medium_->device()->read(0, 1, sector.data()) != 1) {
    elog(kLogWarning)->print("Cannot read the first sector of ").print(medium_->name()).endl();
    return;
  }
  mbr_ = MbrTable::create(sector.data(), blockSize_);
}

// Only a whole drive has partition starts; a volume's list stays empty.
void CopySourceDevice::collectPartitionStarts() {
  Ref<Disk> disk = sourcePartitionTable(medium_, medium_->device());
  if (!disk) return;
  for (u32 i = 0; i < disk->partitionCount(); ++i) {
    Ref<Partition> p = disk->partition(i);
    if (p && isDataPartition(*p)) partitionStarts_.push_back(p->tableEntry().start());
  }
}

Ref<TList<AreaInfo>> CopySourceDevice::analyzeAreas() {
  Ref<TList<AreaInfo>> list = TList<AreaInfo>::create();
  elog(kLogInfo)->print("Analyzing areas of ").print(medium_->name()).endl();
  elog(kLogInfo)->print("Volume offset: ").hex().print(medium_->volumeOffset()).endl();

  // The medium as the copy will read it: the whole drive, or exactly the
  // volume's partition (from the offset to the end when none starts there).
  // Positions below are in this device's blocks.
  Ref<BlockDev> dev = openMediumDevice(medium_, false);
  if (!dev) return list;
  Ref<Disk> disk = sourcePartitionTable(medium_, dev);

  if (!disk || disk->partitionCount() == 0) {
    AreaInfo a = volumeArea(WindowBlockDev::create(dev, false, 0, kAllOnes64));
    a.tagId = medium_->volumeOffset();
    list->append(a);
    return list;
  }

  // 64-bit positions: a table's start + count can pass 2^32 (a partition
  // that starts near the top of the 32-bit range), and must not wrap back
  // into a bogus gap.
  u64 pos = 0;
  u32 index = 0;
  Ref<TVector<Ref<Partition>>> sorted = sortedPartitions(disk);
  for (const Ref<Partition>& p : *sorted) {
    if (p && isDataPartition(*p)) {
      MbrEntry entry = p->tableEntry();
      u64 start = entry.start();
      u64 count = entry.count();
      if (start > pos) {
        bool boot = index == 0;
        list->append(plainArea(pos, start - pos, boot ? "Boot Area" : "Gap", boot ? kAreaBoot : kAreaGap,
                               p->blockSize()));
      }
      AreaInfo a = volumeArea(WindowBlockDev::create(p, false, 0, p->blockCount()));
      if (entry.bootIndicator() == kBootActive) a.flags = kAreaFlagActive;
      a.tagId = start;
      list->append(a);
      pos = start + count;
    }
    ++index;
  }

  u64 blockCount = dev->blockCount();
  if (blockCount > pos) list->append(plainArea(pos, blockCount - pos, "Trailing sectors", kAreaGap, dev->blockSize()));
  return list;
}

bool CopySourceDevice::isAligned() {
  Ref<Disk> disk = Disk::create(medium_->device(), String::create());
  if (!disk) return true;
  for (u32 i = 0; i < disk->partitionCount(); ++i) {
    Ref<Partition> p = disk->partition(i);
    if (!p || !isDataPartition(*p)) continue;
    u64 startByte = static_cast<u64>(p->tableEntry().start()) * p->blockSize();
    if (startByte % 1024 != 0) return false;
  }
  return true;
}

}  // namespace Orvane14
