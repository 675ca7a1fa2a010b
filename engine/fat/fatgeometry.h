// The geometry of a FAT volume as its boot sector gives it, the FAT type
// that follows, and the unit conversions between sectors, clusters and
// bytes. Pure functions over the boot sector's bytes, so tables of boot
// sectors can test them without a device.
#pragma once

#include "engine/fat/fatdefs.h"

namespace Orvane14::fat {

// Why a boot sector is not taken as a FAT volume.
enum class GeometryError : u32 {
  None = 0,
  TooShort,            // fewer bytes than a boot sector's parameters
  BytesPerSector,      // not 512, 1024, 2048 or 4096
  SectorsPerCluster,   // not a power of two up to 128
  NoReservedSectors,
  NoFats,
  FatLargerThanVolume,
  NoDataArea,          // the total ends at or before the first data sector
  NoClusters,
  MixedForm,           // a fixed root with a FAT32 cluster count, or a FAT32 form with a root area
  FatTooSmall,         // the FAT cannot hold an entry for every cluster
  TooManyClusters,     // cluster numbers would reach the FAT's reserved values
};

const char* geometryErrorText(GeometryError e) noexcept;

struct Geometry {
  FatType type = FatType::Fat12;
  u32 bytesPerSector = 0;
  u32 sectorsPerCluster = 0;
  u32 reservedSectors = 0;
  u32 fatCount = 0;
  u32 rootEntryCount = 0;
  u32 totalSectors = 0;
  u32 fatSize = 0;           // sectors of one FAT copy
  u32 rootDirSectors = 0;
  u32 firstDataSector = 0;
  u32 clusterCount = 0;      // valid cluster numbers: 2 .. clusterCount + 1
  u32 rootCluster = 0;       // FAT32
  u32 fsInfoSector = 0;      // FAT32
  u32 backupBootSector = 0;  // FAT32
  // The FAT copy that entries are read from, and whether every copy holds
  // the same entries. Only a FAT32 volume can turn mirroring off; then the
  // active copy alone is the FAT.
  u32 activeFat = 0;
  bool mirrored = true;

  u32 bytesPerCluster() const noexcept { return bytesPerSector * sectorsPerCluster; }
  // The FAT holds entries 0 .. clusterCount + 1.
  u32 entryCount() const noexcept { return clusterCount + 2; }
  bool isCluster(u64 n) const noexcept { return n >= 2 && n < u64{clusterCount} + 2; }
  // First sector of cluster `c` (a valid cluster number).
  u64 clusterToSector(u32 c) const noexcept {
    return u64{firstDataSector} + u64{c - 2} * sectorsPerCluster;
  }
  u64 clustersToSectors(u64 clusters) const noexcept { return clusters * sectorsPerCluster; }
  u64 clustersToBytes(u64 clusters) const noexcept { return clusters * bytesPerCluster(); }
  // Clusters that hold `bytes` bytes.
  u64 bytesToClusters(u64 bytes) const noexcept {
    return (bytes + bytesPerCluster() - 1) / bytesPerCluster();
  }
  u32 rootDirStartSector() const noexcept { return reservedSectors + fatCount * fatSize; }
  u32 bitsPerEntry() const noexcept {
    return type == FatType::Fat12 ? 12 : type == FatType::Fat16 ? 16 : 32;
  }
};

// Reads and checks the first `length` bytes of a volume. On success `out`
// holds the geometry and the answer is None. The FAT type follows from the
// cluster count (below 4085 FAT12, below 65525 FAT16) in the fixed-root
// form; the FAT32 form (no 16-bit FAT size) always holds 32-bit entries and
// a root cluster chain, whatever its count, so a small FAT32 volume stays
// FAT32. Every field that later serves as a size, an offset or an index is
// bounded here: the data area exists, the FAT has an entry for every
// cluster, and no cluster number reaches the reserved values.
GeometryError parseGeometry(const u8* data, u32 length, Geometry* out) noexcept;

// Sectors one FAT copy needs for the entries 0 .. clusterCount + 1.
u64 fatSectorsNeeded(FatType type, u32 clusterCount, u32 bytesPerSector) noexcept;

// The FAT type of a cluster count, as the FAT format defines it.
FatType fatTypeOfClusterCount(u32 clusterCount) noexcept;

}  // namespace Orvane14::fat
