/*
 * Accepts a boot sector only when it matches the device, then turns cluster numbers into
 * bounds-checked sector transfers. Partial reads and writes pass through a one-cluster buffer
 * tagged with the cluster it holds, while whole-cluster transfers go straight to the device. Both
 * paths share that tag, so a direct write over the buffered cluster has to clear it. A change of
 * the volume's size goes to the boot sector first and to the geometry in memory last.
 */
#include "engine/ntfs/ntfsgeometry.h"

#include <cstring>

#include "engine/enginelog.h"

namespace Orvane14::ntfsmodel {

Ref<NtfsGeometry> NtfsGeometry::create(Ref<BlockDev> device, const u8* bootSector, u32 length) {
  ntfs::BootInfo info;
  if (!device || !ntfs::decodeBootSector(bootSector, length, &info) || length < 72) return nullptr;
  // Later transfers count in device blocks, so a block that is not exactly one volume sector would
  // put clusters at the wrong place.
  if (device->blockSize() != info.bytesPerSector) {
    elog(kLogError)->print("NTFS sector size ").hex().print(info.bytesPerSector)
        .print(" differs from the device's block size ").hex().print(device->blockSize()).endl();
    return nullptr;
  }
  const u32 recordBytes = ntfs::recordBytesOf(info.clustersPerRecord, info.clusterBytes());
  if (recordBytes == 0) {
    elog(kLogError)->print("NTFS record size byte out of bounds: ").hex().print(u32{static_cast<u8>(info.clustersPerRecord)}).endl();
    return nullptr;
  }
  // Byte positions of every cluster must stay far inside 64 bits.
  if (info.totalSectors >= (u64{1} << 48)) {
    elog(kLogError)->print("NTFS total sectors out of bounds: ").hex().print(info.totalSectors).endl();
    return nullptr;
  }
  if (info.clusterCount() == 0 || info.mftLcn >= info.clusterCount()) {
    elog(kLogError)->print("NTFS $MFT position out of bounds: ").hex().print(info.mftLcn).endl();
    return nullptr;
  }
  return Ref<NtfsGeometry>(new NtfsGeometry(std::move(device), info, recordBytes));
}

NtfsGeometry::NtfsGeometry(Ref<BlockDev> device, const ntfs::BootInfo& info, u32 recordBytes)
    : device_(std::move(device)), info_(info), recordBytes_(recordBytes), buffer_(info.clusterBytes()) {}

bool NtfsGeometry::loadCluster(u64 cluster) {
  if (buffered_ == cluster) return true;
  // Forgotten before the read, because a failed read may leave the buffer with bytes of neither
  // cluster.
  buffered_ = kAllOnes64;
  if (!readClusters(cluster, 1, buffer_.data())) return false;
  buffered_ = cluster;
  return true;
}

u32 NtfsGeometry::readBytes(void* buffer, u32 length, u64 cluster, u32 offset) {
  if (offset >= clusterBytes() || !loadCluster(cluster)) return 0;
  u32 n = std::min(length, clusterBytes() - offset);
  std::memcpy(buffer, buffer_.data() + offset, n);
  return n;
}

u32 NtfsGeometry::writeBytes(const void* buffer, u32 length, u64 cluster, u32 offset) {
  if (offset >= clusterBytes() || !loadCluster(cluster)) return 0;
  u32 n = std::min(length, clusterBytes() - offset);
  std::memcpy(buffer_.data() + offset, buffer, n);
  if (device_->write(clusterToSector(cluster), info_.sectorsPerCluster, buffer_.data()) != info_.sectorsPerCluster) {
    // The buffer now holds changes the device may not have, so the next access must read the
    // cluster again.
    buffered_ = kAllOnes64;
    return 0;
  }
  return n;
}

// Clusters are bounded by the device, not by the volume: a volume being
// grown writes past its old end before its boot sector says so.
bool NtfsGeometry::fitsDevice(u64 first, u32 count) const {
  const u64 blocks = u64{count} * info_.sectorsPerCluster;
  // The bound on first keeps the sector product below from wrapping, and the bound on blocks lets
  // the callers narrow it to 32 bits.
  if (count == 0 || blocks > kAllOnes32 || first >= (u64{1} << 48)) return false;
  const u64 sector = clusterToSector(first);
  const u64 deviceBlocks = device_->blockCount();
  // Compared by subtraction so that no sum can wrap: on 1000 blocks, 8 blocks from sector 992 fit
  // and 9 do not.
  return sector <= deviceBlocks && blocks <= deviceBlocks - sector;
}

bool NtfsGeometry::readClusters(u64 first, u32 count, void* buffer) {
  const u64 blocks = u64{count} * info_.sectorsPerCluster;
  if (!fitsDevice(first, count)) return false;
  return device_->read(clusterToSector(first), static_cast<u32>(blocks), buffer) == blocks;
}

bool NtfsGeometry::writeClusters(u64 first, u32 count, const void* buffer) {
  const u64 blocks = u64{count} * info_.sectorsPerCluster;
  if (!fitsDevice(first, count)) return false;
  // A stale copy would let a later writeBytes put old bytes back. With cluster 12 buffered, a
  // write of 4 clusters from 10 drops it, since 12 - 10 < 4.
  if (buffered_ != kAllOnes64 && buffered_ >= first && buffered_ - first < count) buffered_ = kAllOnes64;
  return device_->write(clusterToSector(first), static_cast<u32>(blocks), buffer) == blocks;
}

bool NtfsGeometry::readBootSector(std::vector<u8>* out) {
  out->assign(device_->blockSize(), 0);
  return device_->read(0, 1, out->data()) == 1;
}

bool NtfsGeometry::writeBootSector(const std::vector<u8>& sector, u64 backup) {
  if (sector.size() != device_->blockSize()) return false;
  if (device_->write(0, 1, sector.data()) != 1) return false;
  if (backup != kAllOnes64 && (backup >= device_->blockCount() || device_->write(backup, 1, sector.data()) != 1)) {
    return false;
  }
  // The cluster buffer may hold sector 0.
  if (buffered_ == 0) buffered_ = kAllOnes64;
  return true;
}

bool NtfsGeometry::setTotalSectors(u64 clusters, u64 backup) {
  std::vector<u8> sector;
  if (!readBootSector(&sector) || sector.size() < 48) return false;
  le::put64(sector.data() + ntfs::boot::kTotalSectors, clusters * info_.sectorsPerCluster);
  if (!writeBootSector(sector, backup)) return false;
  // Changed only once the boot sector writes have succeeded, so after a failure clusterCount()
  // still gives the old size.
  info_.totalSectors = clusters * info_.sectorsPerCluster;
  return true;
}

}  // namespace Orvane14::ntfsmodel
