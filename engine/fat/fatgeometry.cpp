/*
 * Turns the raw bytes of a boot sector into a checked `Geometry`, or into the first reason to
 * refuse it. `parseGeometry` reads the fields in an order where earlier checks protect later
 * arithmetic: sector and cluster sizes are known to be nonzero before they divide, and the data
 * area is known to exist before clusters are counted. The cluster count then settles the FAT type
 * in the fixed-root form, and `fatSectorsNeeded` uses both to test that the FAT is large enough.
 */
#include "engine/fat/fatgeometry.h"

#include "platform/core/le.h"

namespace Orvane14::fat {

const char* geometryErrorText(GeometryError e) noexcept {
  switch (e) {
    case GeometryError::None: return "no error";
    case GeometryError::TooShort: return "boot sector too short";
    case GeometryError::BytesPerSector: return "bad bytes per sector";
    case GeometryError::SectorsPerCluster: return "bad sectors per cluster";
    case GeometryError::NoReservedSectors: return "no reserved sectors";
    case GeometryError::NoFats: return "no FAT";
    case GeometryError::FatLargerThanVolume: return "FAT larger than the volume";
    case GeometryError::NoDataArea: return "total sectors end before the data area";
    case GeometryError::NoClusters: return "no clusters";
    case GeometryError::MixedForm: return "boot sector mixes the FAT32 and FAT12/16 forms";
    case GeometryError::FatTooSmall: return "FAT too small for the cluster count";
    case GeometryError::TooManyClusters: return "too many clusters";
  }
  return "unknown error";
}

FatType fatTypeOfClusterCount(u32 clusterCount) noexcept {
  if (clusterCount <= kFat12MaxClusters) return FatType::Fat12;
  if (clusterCount <= kFat16MaxClusters) return FatType::Fat16;
  return FatType::Fat32;
}

u64 fatSectorsNeeded(FatType type, u32 clusterCount, u32 bytesPerSector) noexcept {
  // Entries 0 and 1 belong to no cluster, hence the 2; the 64-bit sum keeps four bytes per entry
  // from wrapping.
  u64 entries = u64{clusterCount} + 2;
  // Twelve-bit entries take one and a half bytes, rounded up: 2847 clusters give 2849 entries,
  // 4274 bytes and so 9 sectors of 512.
  u64 bytes = type == FatType::Fat12 ? (entries * 3 + 1) / 2 : type == FatType::Fat16 ? entries * 2 : entries * 4;
  return bytesPerSector == 0 ? 0 : (bytes + bytesPerSector - 1) / bytesPerSector;
}

GeometryError parseGeometry(const u8* d, u32 length, Geometry* out) noexcept {
  if (!d || length < bs::kMinLength) return GeometryError::TooShort;
  // Filling a local copy leaves `out` untouched on every failure.
  Geometry g;
  g.bytesPerSector = le::get16(d + bs::kBytesPerSector);
  if (g.bytesPerSector != 512 && g.bytesPerSector != 1024 && g.bytesPerSector != 2048 && g.bytesPerSector != 4096)
    return GeometryError::BytesPerSector;
  g.sectorsPerCluster = d[bs::kSectorsPerCluster];
  if (g.sectorsPerCluster == 0 || (g.sectorsPerCluster & (g.sectorsPerCluster - 1)) != 0)
    return GeometryError::SectorsPerCluster;
  g.reservedSectors = le::get16(d + bs::kReservedSectors);
  if (g.reservedSectors == 0) return GeometryError::NoReservedSectors;
  g.fatCount = d[bs::kFatCount];
  if (g.fatCount == 0) return GeometryError::NoFats;
  g.rootEntryCount = le::get16(d + bs::kRootEntryCount);
  u32 total16 = le::get16(d + bs::kTotalSectors16);
  g.totalSectors = total16 != 0 ? total16 : le::get32(d + bs::kTotalSectors32);
  u32 fat16 = le::get16(d + bs::kSectorsPerFat16);
  const bool fat32Form = fat16 == 0;
  g.fatSize = fat32Form ? le::get32(d + bs::kSectorsPerFat32) : fat16;
  // A zero size gets this answer too, which happens when both size fields are zero.
  if (g.fatSize == 0 || g.fatSize > g.totalSectors) return GeometryError::FatLargerThanVolume;

  // 64-bit sums: 255 FATs of 2^32 sectors must not wrap into a small start.
  g.rootDirSectors = static_cast<u32>((u64{g.rootEntryCount} * de::kSize + g.bytesPerSector - 1) / g.bytesPerSector);
  // A 2880-sector volume with 1 reserved sector, two FATs of 9 and 224 root entries of 32 bytes in
  // 512-byte sectors starts its data at 1 + 18 + 14 = 33.
  u64 firstData = u64{g.reservedSectors} + u64{g.fatCount} * g.fatSize + g.rootDirSectors;
  if (firstData >= g.totalSectors) return GeometryError::NoDataArea;
  g.firstDataSector = static_cast<u32>(firstData);
  // The division drops a tail shorter than a cluster, so a data area smaller than one cluster
  // counts as none.
  g.clusterCount = (g.totalSectors - g.firstDataSector) / g.sectorsPerCluster;
  if (g.clusterCount == 0) return GeometryError::NoClusters;

  if (fat32Form) {
    // The FAT32 form has no root area; its entries are 32 bits wide
    // whatever the count says.
    if (g.rootEntryCount != 0) return GeometryError::MixedForm;
    g.type = FatType::Fat32;
    if (g.clusterCount > kFat32MaxClusters) return GeometryError::TooManyClusters;
    g.rootCluster = le::get32(d + bs::kRootCluster);
    g.fsInfoSector = le::get16(d + bs::kFsInfoSector);
    g.backupBootSector = le::get16(d + bs::kBackupBootSector);
    // Mirroring off with an active copy the volume does not have names no
    // FAT: every copy is then taken as a mirror, the first one read.
    const u32 flags = le::get16(d + bs::kExtFlags);
    // With two copies, an active number of 1 is taken, while 3 leaves the defaults: mirrored, copy
    // 0.
    if ((flags & bs::kExtFlagNoMirror) != 0 && (flags & bs::kExtFlagActiveMask) < g.fatCount) {
      g.mirrored = false;
      g.activeFat = flags & bs::kExtFlagActiveMask;
    }
  } else {
    g.type = fatTypeOfClusterCount(g.clusterCount);
    // A FAT32 count with a fixed root: neither reading is sound.
    if (g.type == FatType::Fat32) return GeometryError::MixedForm;
  }
  if (fatSectorsNeeded(g.type, g.clusterCount, g.bytesPerSector) > g.fatSize) return GeometryError::FatTooSmall;
  if (out) *out = g;
  return GeometryError::None;
}

}  // namespace Orvane14::fat
