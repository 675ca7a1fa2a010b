// The geometry of an NTFS volume, read from its boot sector, and the
// cluster I/O every other piece of the engine's NTFS code goes through.
//
// Units: device blocks are the volume's sectors (a device of another block
// size is refused); cluster c starts at sector c x sectors per cluster.
#pragma once

#include <vector>

#include "ntfscore/format/ntfsformat.h"
#include "platform/blockdev/blockdev.h"

namespace Orvane14::ntfsmodel {

class NtfsGeometry : public virtual Object {
 public:
  // Null when the sector is not an NTFS boot sector the engine accepts,
  // when the device's blocks are not the volume's sectors, or when the
  // record size or the $MFT position are out of bounds.
  static Ref<NtfsGeometry> create(Ref<BlockDev> device, const u8* bootSector, u32 length);

  const Ref<BlockDev>& device() const noexcept { return device_; }
  u32 bytesPerSector() const noexcept { return info_.bytesPerSector; }
  u32 sectorsPerCluster() const noexcept { return info_.sectorsPerCluster; }
  u32 clusterBytes() const noexcept { return info_.clusterBytes(); }
  u32 recordBytes() const noexcept { return recordBytes_; }
  u64 mftLcn() const noexcept { return info_.mftLcn; }
  u64 totalSectors() const noexcept { return info_.totalSectors; }
  // Clusters of the volume: floor(total sectors / sectors per cluster).
  u64 clusterCount() const noexcept { return info_.clusterCount(); }

  // The first sector of cluster c.
  u64 clusterToSector(u64 cluster) const noexcept { return cluster * info_.sectorsPerCluster; }
  // Bytes of `clusters` clusters (64-bit, no wrap for any volume).
  u64 clustersToBytes(u64 clusters) const noexcept { return clusters * clusterBytes(); }
  // Clusters needed for `bytes` bytes.
  u64 bytesToClusters(u64 bytes) const noexcept { return (bytes + clusterBytes() - 1) / clusterBytes(); }

  // Loads cluster c into the one-cluster buffer; a failed read forgets it.
  bool loadCluster(u64 cluster);
  // Bytes copied out of cluster c from `offset`, at most to its end; 0 on
  // failure.
  u32 readBytes(void* buffer, u32 length, u64 cluster, u32 offset);
  // Changes bytes of cluster c and writes the whole cluster back; the bytes
  // changed, 0 when the cluster cannot be read or the write fails.
  u32 writeBytes(const void* buffer, u32 length, u64 cluster, u32 offset);
  // `count` whole clusters from `first`, straight between the device and
  // `buffer`; false on a short transfer. Writes keep the buffer coherent.
  bool readClusters(u64 first, u32 count, void* buffer);
  bool writeClusters(u64 first, u32 count, const void* buffer);

  // Sector 0 as it is on the device now.
  bool readBootSector(std::vector<u8>* out);
  // Writes `sector` as sector 0 and, when `backup` is not all ones, as that
  // sector too (the backup boot sector); false when either write fails.
  bool writeBootSector(const std::vector<u8>& sector, u64 backup);
  // Total sectors := clusters x sectors per cluster, in sector 0 and in the
  // backup boot sector at `backup` (all ones: none).
  bool setTotalSectors(u64 clusters, u64 backup);

 private:
  NtfsGeometry(Ref<BlockDev> device, const ntfs::BootInfo& info, u32 recordBytes);
  bool fitsDevice(u64 first, u32 count) const;

  Ref<BlockDev> device_;
  ntfs::BootInfo info_;
  u32 recordBytes_;
  std::vector<u8> buffer_;
  u64 buffered_ = kAllOnes64;
};

}  // namespace Orvane14::ntfsmodel
