/*
 * Plans the move of a FAT volume to a target of another size and finishes the target after a
 * sector copy. A create() call takes the source geometry and, when clusters must move, walks the
 * directory tree and gives each chain a contiguous new place. retarget() derives the target layout
 * from the geometry alone, so one set of records can serve several target sizes. A copier asks
 * map() where each source sector goes, and fixupTarget() then rewrites the directories, FATs and
 * boot sector on the target. It must follow the copy under the same plan, because it reads back
 * what was copied. save() and load() carry the geometry and the records, from which the target
 * layout is computed again.
 */
#include "engine/fat/fatoffsetprovider.h"

#include <algorithm>
#include <cstring>

#include "engine/enginelog.h"
#include "engine/fat/fatbootcode.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatvolume.h"
#include "platform/core/le.h"

namespace Orvane14 {

namespace fat {

namespace {

// The size per cluster size at which a FAT16 volume is made FAT32 when
// it grows; a cluster size without a limit stays FAT16.
u64 fat16Limit(u32 sectorsPerCluster) noexcept {
  switch (sectorsPerCluster) {
    case 2: return 32680;
    case 4: return 262144;
    case 8: return 524288;
    case 16: return 1048576;
    case 32: return 2097152;
    case 64: return 4194304;
    case 128: return 8388608;
    // No target size reaches this value, so the comparison in computeTargetGeometry() fails for
    // such a cluster size.
    default: return kAllOnes64;
  }
}

// Rounds up in whole numbers: 5 over 2 gives (5 + 1) / 2 = 3, and 0 gives 0. The divisor must not
// be 0.
u64 ceilDiv(u64 a, u64 b) noexcept { return (a + b - 1) / b; }

// Clusters that `fatSectors` sectors of FAT give numbers to.
u64 fatCapacity(u32 fatSectors, u32 bytesPerSector, bool fat32, bool fat12) noexcept {
  // Entries 0 and 1 stand for no cluster, so two are taken off, and a FAT too short for more
  // yields 0. One 512-byte sector gives 126 clusters with 4-byte entries (128 - 2) and 339 with
  // 12-bit ones (1024 / 3 = 341, less 2).
  const u64 bytes = u64{fatSectors} * bytesPerSector;
  const u64 entries = fat32 ? bytes / 4 : fat12 ? bytes * 2 / 3 : bytes / 2;
  return entries > 2 ? entries - 2 : 0;
}

}  // namespace

// Gatekeeper for geometry that comes from a stored stream. The order matters: the sector and
// cluster sizes are proved nonzero powers of two before they are used in divisions further down.
bool SourceGeometry::plausible() const noexcept {
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) return false;
  if (sectorsPerCluster == 0 || sectorsPerCluster > 128 || (sectorsPerCluster & (sectorsPerCluster - 1)) != 0)
    return false;
  if (reservedSectors == 0 || fatCount == 0 || fatCount > 4 || fatSize == 0) return false;
  if (rootEntryCount > 0xFFFF) return false;
  // Summed in 64 bits, since 32-bit fields with arbitrary values could wrap and make an oversized
  // system area look small.
  const u64 first = u64{reservedSectors} + u64{fatCount} * fatSize + rootSectors();
  if (first >= totalSectors) return false;
  const u64 clusters = (totalSectors - first) / sectorsPerCluster;
  if (clusters == 0 || clusters > kFat32MaxClusters) return false;
  // A volume without a fixed root area counts as FAT32; load() applies the same rule.
  const bool fat32 = rootEntryCount == 0;
  // The FAT must have an entry for each cluster, otherwise records could name clusters that the
  // FAT cannot describe.
  return fatCapacity(fatSize, bytesPerSector, fat32, !fat32 && clusters <= kFat12MaxClusters) >= clusters;
}

// The root area is rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512
// bytes. With newRootEntries at 0 the data area follows the FATs directly.
u32 TargetGeometry::newFirstDataSector(const SourceGeometry& s) const noexcept {
  const u32 rootSectors = (newRootEntries * 32 + s.bytesPerSector - 1) / s.bytesPerSector;
  return s.reservedSectors + extraReserved + s.fatCount * newFatSize + rootSectors;
}

// The signed distance from the old start of the file data to the new one. With 1 reserved sector,
// 2 FATs and 32 root sectors, FATs growing from 100 to 120 sectors move the start from 233 to 273,
// a shift of 40; shrinking FATs make it negative. In a converted volume the root directory's
// clusters come before the file data and add to the shift.
s64 TargetGeometry::dataShift(const SourceGeometry& s) const noexcept {
  const u64 rootAhead = converts ? u64{rootClusters} * newSectorsPerCluster : 0;
  return static_cast<s64>(newFirstDataSector(s) + rootAhead) - static_cast<s64>(sourceFirstDataSector);
}

u64 largestVolume(const SourceGeometry& s, bool fat32) noexcept {
  if (!fat32) {
    // A FAT12 volume is never grown: its ceiling is its present size.
    if (s.clusterCount() <= kFat12MaxClusters) return s.totalSectors;
    // 0xFFF4 is 65524 clusters, so with 8 sectors per cluster the ceiling is 524192 sectors.
    return u64{s.sectorsPerCluster} * 0xFFF4;
  }
  // Cluster numbers stay below the reserved values, and the size fits the
  // boot sector's 32-bit field.
  return std::min<u64>(u64{s.sectorsPerCluster} * (kFat32MaxClusters - 1), kAllOnes32);
}

namespace {

// The FAT32 layout of a FAT16 volume grown to `target`: the largest
// cluster size, not above the source's, that gives a valid FAT32 holding
// the source's root directory and clusters. False when there is none.
bool convertedLayout(const SourceGeometry& s, u64 target, TargetGeometry* t) noexcept {
  // At least 32 reserved sectors, which leaves room for the boot sector, FSInfo and their copies
  // that convertTarget() writes; a source that reserves more keeps its number.
  const u64 reserved = std::max<u32>(s.reservedSectors, 32);
  if (target <= reserved) return false;
  // Halving keeps each source cluster a whole number of target clusters, so a contiguous run stays
  // contiguous. Example with 2 FATs and a target of 131048 sectors: 2 sectors per cluster give
  // FATs of 510 sectors and 64998 clusters, too few for FAT32; 1 sector per cluster gives FATs of
  // 1016 sectors and 128984 clusters.
  for (u32 spc = s.sectorsPerCluster; spc >= 1; spc /= 2) {
    // Sectors that one FAT sector accounts for: 128 clusters of data for 512-byte sectors, plus
    // half the number of FATs. Larger sectors hold more entries, so the FAT then comes out longer
    // than needed.
    const u64 perFatSector = (256ull * spc + s.fatCount) / 2;
    const u64 fatSize = ceilDiv(target - reserved, perFatSector);
    const u64 first = reserved + s.fatCount * fatSize;
    u64 clusters = target > first ? (target - first) / spc : 0;
    clusters = std::min({clusters, fatCapacity(static_cast<u32>(std::min<u64>(fatSize, kAllOnes32)), s.bytesPerSector,
                                               true, false),
                         u64{kFat32MaxClusters - 1}});
    const u64 rootClusters = std::max<u64>(ceilDiv(s.rootSectors(), spc), 1);
    // Counts all source clusters, free ones included, so the fit does not depend on how full the
    // volume is.
    const u64 needed = rootClusters + u64{s.clusterCount()} * (s.sectorsPerCluster / spc);
    // The first test keeps the count out of the FAT16 range, by which readers would take the
    // volume for FAT16. The last one keeps the FAT size small enough for the 32-bit fields and for
    // the signed size difference.
    if (clusters >= kFat16MaxClusters + 1 && clusters >= needed && fatSize <= kAllOnes32 / 8) {
      // The result is filled in only on success, so after a false return the caller goes on with
      // the values it had set before.
      t->converts = true;
      t->fat32 = true;
      t->newSectorsPerCluster = spc;
      t->rootClusters = static_cast<u32>(rootClusters);
      t->extraReserved = static_cast<u32>(reserved - s.reservedSectors);
      t->newRootEntries = 0;
      t->newFatSize = static_cast<u32>(fatSize);
      t->newClusterCount = static_cast<u32>(clusters);
      return true;
    }
    if (spc == 1) break;
  }
  return false;
}

}  // namespace

// Works out the target layout from the source geometry. A targetSectors of 0 keeps the source's
// size, and larger requests are cut to largestVolume(). A conversion is tried first, and only for
// growth; if no FAT32 layout fits, the volume keeps its type and goes through the plain
// calculation. The function does not check that the data fits: it reports newClusterCount, and the
// callers compare.
TargetGeometry computeTargetGeometry(const SourceGeometry& s, bool fat32, u64 targetSectors,
                                     bool mayConvert) noexcept {
  TargetGeometry t;
  t.fat32 = fat32;
  t.sourceFirstDataSector = s.firstDataSector();
  t.sourceClusterCount = s.clusterCount();
  t.newFatSize = s.fatSize;
  t.newRootEntries = s.rootEntryCount;
  t.newSectorsPerCluster = s.sectorsPerCluster;
  u64 target = targetSectors == 0 ? s.totalSectors : std::min(targetSectors, largestVolume(s, fat32));
  if (!fat32 && t.sourceClusterCount <= kFat12MaxClusters && target > s.totalSectors) target = s.totalSectors;
  const bool fat12 = !fat32 && t.sourceClusterCount <= kFat12MaxClusters;
  if (mayConvert && !fat32 && !fat12 && s.sectorsPerCluster != 0 && target > s.totalSectors &&
      target >= fat16Limit(s.sectorsPerCluster) && convertedLayout(s, target, &t)) {
    t.targetSectors = static_cast<u32>(std::min<u64>(target, kAllOnes32));
    t.fatSizeDelta = static_cast<s32>(static_cast<s64>(t.newFatSize) - static_cast<s64>(s.fatSize));
    return t;
  }
  if (fat32) {
    // A FAT32 source with fewer than 32 reserved sectors is raised to 32 even when its size stays:
    // 6 reserved sectors gain 26, and the FATs behind them move by as many.
    t.extraReserved = s.reservedSectors < 32 ? 32 - s.reservedSectors : 0;
    t.newRootEntries = 0;
  }
  // At an unchanged size the FAT keeps its length, even if the formula below would give another
  // one.
  if (target != s.totalSectors) {
    const u64 before = u64{s.reservedSectors} + t.extraReserved + (fat32 ? 0 : s.rootSectors());
    const u64 perFatSector = fat32 ? (256ull * s.sectorsPerCluster + s.fatCount) / 2 : 256ull * s.sectorsPerCluster + s.fatCount;
    // Example for FAT16 with 1 reserved sector, 32 root sectors, 2 FATs, 8 sectors per cluster and
    // a target of 400000: (400000 - 33) / 2050 rounds up to 196 FAT sectors.
    u64 fatSize = target > before ? ceilDiv(target - before, perFatSector) : 1;
    // A shrink never cuts the FAT below these sizes.
    if (target < s.totalSectors) fatSize = std::max<u64>(fatSize, fat32 ? 512 : 16);
    t.newFatSize = static_cast<u32>(std::min<u64>(fatSize, kAllOnes32 / 8));
  }
  // The clusters of the target, bounded by what its FAT numbers and by the
  // limits of the type.
  const u64 first = u64{s.reservedSectors} + t.extraReserved + u64{s.fatCount} * t.newFatSize +
                    (t.newRootEntries * 32ull + s.bytesPerSector - 1) / s.bytesPerSector;
  // A target that does not reach past its own system area has 0 clusters instead of a wrapped
  // difference. In the example above the data starts at sector 425, which leaves 49946 clusters,
  // below the 50174 that the FAT can number.
  u64 clusters = target > first ? (target - first) / s.sectorsPerCluster : 0;
  clusters = std::min(clusters, fatCapacity(t.newFatSize, s.bytesPerSector, fat32, fat12));
  clusters = std::min<u64>(clusters, fat32 ? kFat32MaxClusters - 1 : fat12 ? kFat12MaxClusters : kFat16MaxClusters);
  t.newClusterCount = static_cast<u32>(clusters);
  t.targetSectors = static_cast<u32>(std::min<u64>(target, kAllOnes32));
  // map() moves the second and later FAT copies by multiples of this difference.
  t.fatSizeDelta = static_cast<s32>(static_cast<s64>(t.newFatSize) - static_cast<s64>(s.fatSize));
  return t;
}

}  // namespace fat

namespace {

// Bounds the recursion of walkTree() and rewriteTree(), so that a damaged tree cannot exhaust the
// stack.
constexpr u32 kMaxDepth = 256;
// 65536 entries of 32 bytes, 2 MiB: the largest directory that is read into memory in one piece.
constexpr u32 kMaxDirectoryBytes = 65536 * 32;
constexpr u32 kMaxStoredRecords = 0x10000000;

bool readU32(InStrm& in, u32* v) {
  u8 b[4];
  if (!readFully(in, b, 4)) return false;
  *v = le::get32(b);
  return true;
}

// Outside FAT32 the high word holds other data and must not enter the number. On FAT32 a high word
// of 1 and a low word of 2 give cluster 65538.
u32 firstClusterOf(const u8* e, bool fat32) {
  const u32 lo = le::get16(e + fat::de::kFirstClusterLow);
  return fat32 ? lo | (static_cast<u32>(le::get16(e + fat::de::kFirstClusterHigh)) << 16) : lo;
}

// Compares all 11 name bytes, so that only the two directory links match and not some other name
// that begins with a dot.
bool isDotEntry(const u8* e) {
  return e[0] == '.' && (std::memcmp(e, ".          ", 11) == 0 || std::memcmp(e, "..         ", 11) == 0);
}

}  // namespace

// load() gives such a provider its geometry and records.
Ref<FATOffsetProvider> FATOffsetProvider::createEmpty() { return Ref<FATOffsetProvider>(new FATOffsetProvider()); }

// Plans from the boot sector alone. No chain can be read this way, so there are no relocation
// records: map() moves the data area as one block, and the smallest volume is the source's own
// size.
Ref<FATOffsetProvider> FATOffsetProvider::create(u64 maxSector, u64 targetSectors, const u8* bootSector, u32 length) {
  fat::Geometry g;
  if (!bootSector || fat::parseGeometry(bootSector, length, &g) != fat::GeometryError::None) return nullptr;
  Ref<FATOffsetProvider> p(new FATOffsetProvider());
  p->src_ = {g.sectorsPerCluster, g.fatCount, g.reservedSectors, g.totalSectors, g.fatSize, g.rootEntryCount,
             g.bytesPerSector};
  p->fat32_ = g.type == fat::FatType::Fat32;
  p->maxSector_ = maxSector;
  p->minVolumeSize_ = g.totalSectors;
  // map() works out no shifts for targets of more clusters than this, so the plan is refused here.
  if (targetSectors / g.sectorsPerCluster > 0x10000000) return nullptr;
  p->retarget(targetSectors);
  return p;
}

// Plans from a mounted volume, with three outcomes. A volume that neither shrinks, converts nor is
// to be defragmented is moved as it is; otherwise the tree is walked and every chain gets a new
// place; nullptr means that the requested plan cannot be carried out. A damaged or cross-linked
// volume falls back to the plain move, unless it has to shrink.
Ref<FATOffsetProvider> FATOffsetProvider::create(u64 maxSector, u64 targetSectors, Ref<FATFileSystemBase> volume,
                                                 bool defragment) {
  if (!volume || !volume->isValid()) return nullptr;
  const fat::Geometry& g = volume->geometry();
  if (targetSectors / g.sectorsPerCluster > 0x10000000) return nullptr;
  Ref<FATOffsetProvider> p(new FATOffsetProvider());
  p->src_ = {g.sectorsPerCluster, g.fatCount, g.reservedSectors, g.totalSectors, g.fatSize, g.rootEntryCount,
             g.bytesPerSector};
  p->fat32_ = g.type == fat::FatType::Fat32;
  p->maxSector_ = maxSector;
  p->minVolumeSize_ = g.totalSectors;
  // A conversion rewrites every chain and entry, which needs the walk's
  // records: a FAT16 volume that becomes FAT32 is always relocated.
  p->mayConvert_ = true;
  const bool shrinks = targetSectors != 0 && targetSectors < g.totalSectors;
  if (volume->health().damaged) {
    // Chains that cross, loop, leave the volume or differ between mirrored
    // copies cannot be compacted without losing or mixing clusters: such
    // a volume is only moved, at its own size or larger (its reason was
    // logged when the damage was found).
    p->mayConvert_ = false;
    p->retarget(targetSectors);
    return shrinks ? nullptr : p;
  }
  // Comes before the decision below, because only the computed layout tells whether the volume
  // converts and so needs the walk.
  p->retarget(targetSectors);
  if (!shrinks && !defragment && !p->tg_.converts) {
    p->mayConvert_ = false;  // nor for a later target size
    return p;
  }

  elog(kLogInfo)->print("FAT OFFSET PROVIDER MODE").endl();
  // Indexed by cluster number, hence two more than the number of clusters. assignRuns() marks each
  // cluster here to notice chains that share one.
  p->claimed_.assign(g.clusterCount + 2, 0);
  // The next free cluster of the new layout; 2 is the first number that a data cluster can have.
  u32 next = 2;
  bool ok = true;
  // The FAT32 root is a chain that its own directory does not list, so it is assigned first and
  // lands at cluster 2. Putting it on the visiting list exposes an entry that leads back to it. A
  // FAT12 or FAT16 root lies outside the clusters and needs no record.
  if (p->fat32_) {
    ExtentRunList root;
    ok = volume->readChain(&root, g.rootCluster) && !root.empty() && p->assignRuns(root, &next);
    p->rootCluster_ = g.rootCluster;
    if (ok) p->visiting_.push_back(g.rootCluster);
  }
  Ref<FatDirectory> rootDir = volume->rootDirectory();
  ok = ok && rootDir && p->walkTree(volume, rootDir, &next, 0);
  p->claimed_.clear();
  p->claimed_.shrink_to_fit();
  p->visiting_.clear();
  if (!ok) {
    // assignRuns() leaves this value behind for a cross-link. It must be read before the minimum
    // size is restored below.
    const bool crossLinked = p->minVolumeSize_ == kAllOnes64;
    // With the records gone, map() shifts the whole data area as one block and relocates() no
    // longer sees a moved chain.
    p->clusterMap_.clear();
    p->fileList_.clear();
    p->fileIndex_.clear();
    p->minVolumeSize_ = g.totalSectors;
    p->mayConvert_ = false;
    p->retarget(targetSectors);
    if (!crossLinked) {
      elog(kLogError)->print("FAT volume not defragmented: its directory tree is damaged").endl();
      return nullptr;
    }
    elog(kLogWarning)->print("FAT volume has cross-linked chains; it is copied without moving its clusters").endl();
    // Without relocation the used clusters keep their numbers: a shrink would
    // cut them off.
    return shrinks ? nullptr : p;
  }
  // `next` is one past the last new cluster: 102 means that clusters 2 to 101, 100 of them, are in
  // use. The size below then counts 101 clusters, one more than the chains need.
  const u32 numClusters = std::max(volume->minClusterCount(), next);
  // The smallest volume of the source's type: a conversion is a growth
  // and leaves it at the source's layout.
  const u32 fatForMinimum = p->tg_.converts ? p->src_.fatSize : p->tg_.newFatSize;
  const u32 extraForMinimum = p->tg_.converts ? 0 : p->tg_.extraReserved;
  p->minVolumeSize_ = u64{p->src_.rootSectors()} + u64{p->src_.fatCount} * fatForMinimum +
                      u64{numClusters - 1} * p->src_.sectorsPerCluster + p->src_.reservedSectors + extraForMinimum;
  elog(kLogInfo)->print("min_volume_size = ").hex().print(p->minVolumeSize_).endl();
  // The target keeps the FAT type (or becomes FAT32): a count below the
  // type's smallest would make readers take it for another type.
  const u32 typeMinimum =
      p->tg_.fat32 ? 65525 : p->tg_.sourceClusterCount > fat::kFat12MaxClusters ? 4085 : 0;
  const u64 used = u64{p->tg_.rootClusters} + u64{next - 2} * p->tg_.clusterFactor(p->src_);
  // Readers tell the FAT type from the cluster count alone: below 4085 it is FAT12, below 65525
  // FAT16.
  if (used > p->tg_.newClusterCount || p->tg_.newClusterCount < typeMinimum) {
    elog(kLogError)->print("FAT volume does not fit its target: ").hex().print(used)
        .print(" clusters in use, ").hex().print(p->tg_.newClusterCount).print(" available").endl();
    return nullptr;
  }
  if (p->tg_.converts)
    elog(kLogInfo)->print("FAT16 volume becomes FAT32 with sectors per cluster: ").hex()
        .print(p->tg_.newSectorsPerCluster).endl();
  return p;
}

// Sizes over 32 bits are cut to the largest value of the boot sector's sector count. The records
// stay valid for any target, since they count in source clusters; whether they still fit a new
// size is tested in fixupTarget().
void FATOffsetProvider::retarget(u64 targetSectors) {
  targetSectors_ = targetSectors >> 32 ? kAllOnes32 : targetSectors;
  tg_ = fat::computeTargetGeometry(src_, fat32_, targetSectors_, mayConvert_);
}

void FATOffsetProvider::setSectorLimit(u64 sectors) { retarget(sectors); }

u64 FATOffsetProvider::sectorCeiling() { return fat::largestVolume(src_, fat32_); }

// Lays one chain out contiguously from *next and advances *next past it. Example: runs 10 to 12
// and 20 to 21 with *next at 5 become clusters 5 to 9. The map gets 10 with count 3 and delta -5,
// and 20 with count 2 and delta -12; the file list gets one item with old start 10, new start 5
// and count 5.
bool FATOffsetProvider::assignRuns(const ExtentRunList& runs, u32* next) {
  const u32 first = *next;
  u32 total = 0;
  for (const ExtentRun& r : runs) {
    for (u32 c = r.start; c < r.start + r.count; ++c) {
      if (c >= claimed_.size() || claimed_[c]) {
        minVolumeSize_ = kAllOnes64;  // marks the cross-link for the caller
        return false;
      }
      claimed_[c] = 1;
    }
    clusterMap_[r.start] = {r.count, static_cast<s32>(static_cast<s64>(*next) - r.start)};
    *next += r.count;
    total += r.count;
  }
  // Keyed by the chain's first old cluster, the number that directory entries hold. The index is
  // taken before the item is appended, so it is that item's position.
  fileIndex_[runs.firstCluster()] = static_cast<u32>(fileList_.size());
  fileList_.push_back({runs.firstCluster(), first, total});
  return true;
}

// Walks the tree depth first and assigns each chain when its entry is met, a directory's own chain
// before those of its contents. Items therefore follow one another from cluster 2 without gaps, in
// ascending order of new start; writeFats() and load() depend on that. Any unreadable chain, cycle
// or excessive depth ends the whole walk.
bool FATOffsetProvider::walkTree(const Ref<FATFileSystemBase>& volume, const Ref<FatDirectory>& dir, u32* next,
                                 u32 depth) {
  if (depth > kMaxDepth) return false;
  u8 e[fat::de::kSize];
  for (u32 i = 0; i < fat::de::kMaxDirEntries && dir->readEntry(i, e); ++i) {
    if (e[0] == fat::de::kEnd) break;
    if (e[0] == fat::de::kDeleted || e[fat::de::kAttributes] == fat::de::kAttrLongName) continue;
    if (e[fat::de::kAttributes] & fat::de::kAttrVolumeLabel) continue;
    const u32 first = firstClusterOf(e, fat32_);
    // An empty file has no chain to move. The dot entries name directories that already have their
    // place, and following them would claim those chains twice.
    if (first == 0 || isDotEntry(e)) continue;
    if (!volume->geometry().isCluster(first)) {
      elog(kLogError)->print("Directory entry with cluster out of range: ").hex().print(first).endl();
      return false;
    }
    const bool isDir = (e[fat::de::kAttributes] & fat::de::kAttrDirectory) != 0;
    // Tested before assignRuns(), which would report the same chain as a cross-link. The
    // difference counts: create() gives up on a cycle but can still copy a cross-linked volume
    // unmoved.
    if (isDir && std::find(visiting_.begin(), visiting_.end(), first) != visiting_.end()) {
      elog(kLogError)->print("Directory cycle at cluster ").hex().print(first).endl();
      return false;
    }
    ExtentRunList runs;
    if (!volume->readChain(&runs, first) || runs.empty()) return false;
    if (!assignRuns(runs, next)) return false;
    if (!isDir) continue;
    Ref<FatFile> file = FatFile::create(volume, runs, false);
    Ref<FatClusterDirectory> sub = file ? FatClusterDirectory::create(volume, file, false) : nullptr;
    if (!sub) return false;
    visiting_.push_back(first);
    const bool ok = walkTree(volume, sub, next, depth + 1);
    visiting_.pop_back();
    if (!ok) return false;
  }
  return true;
}

// The index is not stored but follows from the file list, so load() builds it again.
void FATOffsetProvider::rebuildIndex() {
  fileIndex_.clear();
  for (u32 i = 0; i < fileList_.size(); ++i) fileIndex_[fileList_[i].firstOld] = i;
}

// Returns the shift to add to a source sector and for how many sectors from there on it holds, so
// a copier can move whole runs at a time. kNotCopied marks sectors that have no place on the
// target, such as free clusters of a relocated volume. The data area is tested first, then the
// root area, the reserved sectors and the FATs.
OffsetMapping FATOffsetProvider::map(u64 sector) {
  const u32 spc = src_.sectorsPerCluster;
  if (spc == 0 || targetSectors_ / spc > 0x10000000) return {0, kAllOnes64};
  const u32 v = static_cast<u32>(std::min<u64>(sector, kAllOnes32));
  const s64 shift = tg_.dataShift(src_);
  if (v >= tg_.sourceFirstDataSector) {
    // Without relocation records the whole data area, free clusters included, moves by one shift.
    if (clusterMap_.empty()) return {shift, kAllOnes64};
    // Example with 8 sectors per cluster and data from sector 233: sector 300 is 67 sectors in,
    // which is cluster 10 and 3 sectors into it. A record at 10 with count 3 and delta -5 gives
    // the data shift less 40, good for 3 x 8 - 3 = 21 sectors.
    const u32 rel = v - tg_.sourceFirstDataSector;
    const u64 l = u64{rel / spc} + 2;
    // Finds the first run that starts after the cluster; the one before it is the only run that
    // can contain it.
    auto it = clusterMap_.upper_bound(static_cast<u32>(std::min<u64>(l, kAllOnes32)));
    if (it == clusterMap_.begin()) return {kNotCopied, 1};
    --it;
    // Past the end of that run the cluster belongs to no chain and is left out of the copy.
    if (l >= u64{it->first} + it->second.count) return {kNotCopied, 1};
    return {shift + s64{it->second.delta} * spc, (u64{it->first} + it->second.count - l) * spc - rel % spc};
  }
  const u64 fatEnd = u64{src_.reservedSectors} + u64{src_.fatCount} * src_.fatSize;
  // The fixed root area lies directly before the data and keeps its size unless the volume
  // converts, so the shift of the data holds for it too.
  if (src_.rootEntryCount != 0 && v >= fatEnd) {
    // A converted volume's root directory opens its data area.
    const s64 rootShift = tg_.converts ? static_cast<s64>(tg_.newFirstDataSector(src_)) - static_cast<s64>(fatEnd) : shift;
    return {rootShift, tg_.sourceFirstDataSector - v};
  }
  if (v < src_.reservedSectors) return {0, src_.reservedSectors - v};
  // A converted volume's FATs are written anew after the copy.
  if (tg_.converts && v < fatEnd) return {kNotCopied, fatEnd - v};
  if (v < fatEnd) {
    // Each FAT copy starts later by the growth of the copies before it. With 1 reserved sector and
    // FATs growing from 100 to 120 sectors, sector 151 is offset 50 of the second copy and moves
    // by 20 to 171, which is 1 + 120 + 50.
    const u32 k = (v - src_.reservedSectors) / src_.fatSize;
    const u32 offset = (v - src_.reservedSectors) % src_.fatSize;
    // The tail of a FAT that shrinks has no place in the new one; copying it would overwrite what
    // follows.
    if (offset >= tg_.newFatSize) return {kNotCopied, 1};
    return {s64{k} * tg_.fatSizeDelta + tg_.extraReserved, 1};
  }
  return {0, 1};
}

// Writes the geometry, then the run count and runs, then the item count and items, all
// little-endian. The target layout is left out, because load() computes it again.
bool FATOffsetProvider::save(Ref<OutStrm> out) {
  if (!out) return false;
  using namespace fat::stored;
  std::vector<u8> b(kHeadBytes + kCountBytes + clusterMap_.size() * kRunBytes + kCountBytes +
                    fileList_.size() * kItemBytes);
  u8* p = b.data();
  le::put32(p + kSectorsPerCluster, src_.sectorsPerCluster);
  le::put32(p + kFatCount, src_.fatCount);
  le::put32(p + kReservedSectors, src_.reservedSectors);
  le::put32(p + kTotalSectors, src_.totalSectors);
  le::put32(p + kFatSize, src_.fatSize);
  le::put32(p + kRootEntryCount, src_.rootEntryCount);
  le::put32(p + kBytesPerSector, src_.bytesPerSector);
  le::put64(p + kMinVolumeSize, minVolumeSize_);
  p += kHeadBytes;
  le::put32(p, static_cast<u32>(clusterMap_.size()));
  p += kCountBytes;
  for (const auto& [start, e] : clusterMap_) {
    le::put32(p + kRunStart, start);
    le::put32(p + kRunCount, e.count);
    // Stored as its bit pattern; load() turns it back into a signed number.
    le::put32(p + kRunDelta, static_cast<u32>(e.delta));
    p += kRunBytes;
  }
  le::put32(p, static_cast<u32>(fileList_.size()));
  p += kCountBytes;
  for (const RelocatedItem& r : fileList_) {
    le::put32(p + kItemFirstOld, r.firstOld);
    le::put32(p + kItemNewStart, r.newStart);
    le::put32(p + kItemCount, r.count);
    p += kItemBytes;
  }
  // Written in pieces that a u32 length holds.
  for (size_t at = 0; at < b.size();) {
    const u32 n = static_cast<u32>(std::min<size_t>(b.size() - at, 1u << 20));
    if (out->write(b.data() + at, n) != n) return false;
    at += n;
  }
  return true;
}

// Reads what save() wrote. Nothing of the provider changes until all records have been read and
// checked.
bool FATOffsetProvider::load(Ref<InStrm> in) {
  if (!in) return false;
  using namespace fat::stored;
  u8 head[kHeadBytes];
  if (!readFully(*in, head, sizeof head)) return false;
  fat::SourceGeometry s{le::get32(head + kSectorsPerCluster), le::get32(head + kFatCount),
                        le::get32(head + kReservedSectors),   le::get32(head + kTotalSectors),
                        le::get32(head + kFatSize),           le::get32(head + kRootEntryCount),
                        le::get32(head + kBytesPerSector)};
  // Comes before anything else is derived, since all bounds on the records below rest on the
  // cluster count of this geometry.
  if (!s.plausible()) {
    elog(kLogError)->print("Stored FAT provider refused: its geometry cannot be a volume's").endl();
    return false;
  }
  const u64 minSize = le::get64(head + kMinVolumeSize);
  const bool fat32 = s.rootEntryCount == 0;
  const u32 clusters = s.clusterCount();
  // The records are read into fresh containers, so that a failed load
  // leaves the provider as it was. Every record must describe clusters of
  // the volume and of the target; counts are bounded by the clusters.
  std::map<u32, MapEntry> map;
  std::vector<RelocatedItem> list;
  u32 n = 0;
  if (!readU32(*in, &n) || n > clusters || n > kMaxStoredRecords) return false;
  // Each run must start at or after the end of the one before, so the runs are sorted and cannot
  // overlap: after a run at 10 with count 3, a start of 12 is refused.
  u64 lastEnd = 2;
  for (u32 i = 0; i < n; ++i) {
    u8 r[kRunBytes];
    if (!readFully(*in, r, kRunBytes)) return false;
    const u32 start = le::get32(r + kRunStart), count = le::get32(r + kRunCount);
    const s32 delta = static_cast<s32>(le::get32(r + kRunDelta));
    // Added in 64 bits, so that a negative delta yields a small or negative number that the check
    // below refuses instead of a wrapped one.
    const s64 newStart = s64{start} + delta;
    if (start < lastEnd || count == 0 || u64{start} + count > u64{clusters} + 2 || newStart < 2 ||
        newStart + count > s64{clusters} + 2 + 0x10000000ll)
      return false;
    lastEnd = u64{start} + count;
    map[start] = {count, delta};
  }
  u32 m = 0;
  if (!readU32(*in, &m) || m > clusters || m > kMaxStoredRecords) return false;
  // The count is the stream's word: reserve only what a short stream can
  // back, the rest grows as records really arrive.
  list.reserve(std::min<u32>(m, 4096));
  u64 nextNew = 2;
  for (u32 i = 0; i < m; ++i) {
    u8 r[kItemBytes];
    if (!readFully(*in, r, kItemBytes)) return false;
    RelocatedItem item{le::get32(r + kItemFirstOld), le::get32(r + kItemNewStart), le::get32(r + kItemCount)};
    // Items lie one after the other from cluster 2, as the walk makes them.
    if (item.firstOld < 2 || u64{item.firstOld} >= u64{clusters} + 2 || item.newStart != nextNew || item.count == 0 ||
        item.count > clusters)
      return false;
    nextNew += item.count;
    if (nextNew > u64{clusters} + 2) return false;
    list.push_back(item);
  }
  // All checks have passed, and the new state is taken over from here on.
  src_ = s;
  fat32_ = fat32;
  minVolumeSize_ = minSize;
  clusterMap_ = std::move(map);
  fileList_ = std::move(list);
  rebuildIndex();
  // Only relocation records let a stored provider convert its volume.
  mayConvert_ = !fileList_.empty();
  // The target size is not stored: the provider starts at its minimum size until setSectorLimit()
  // names another. mayConvert_ is set first because retarget() hands it on.
  retarget(minSize);
  return true;
}

// ---- the target after the copy ----

u64 FATOffsetProvider::itemSector(u32 newStart) const noexcept {
  // New starts count in source clusters even if the target's are smaller, hence the factor of the
  // source. With data from sector 273 and 8 sectors per cluster, new start 5 lies at 273 + 3 x 8 =
  // 297. A converted volume has its root chain ahead of the items.
  const u64 rootAhead = tg_.converts ? u64{tg_.rootClusters} * tg_.newSectorsPerCluster : 0;
  return u64{tg_.newFirstDataSector(src_)} + rootAhead + u64{newStart - 2} * src_.sectorsPerCluster;
}

// Replaces the old first cluster in each entry of one directory, held in `bytes`, by its new one
// and descends into subdirectories. The caller writes `bytes` back. It must run once per directory
// after a copy, since a second pass would look up new numbers as if they were old ones.
bool FATOffsetProvider::rewriteTree(BlockDev* target, std::vector<u8>& bytes, u32 depth) {
  if (depth > kMaxDepth) return false;
  const u32 factor = tg_.clusterFactor(src_);
  const u64 clusterBytes = u64{tg_.newSectorsPerCluster} * src_.bytesPerSector;
  for (size_t at = 0; at + fat::de::kSize <= bytes.size(); at += fat::de::kSize) {
    u8* e = bytes.data() + at;
    if (e[0] == fat::de::kEnd) break;
    if (e[0] == fat::de::kDeleted || e[fat::de::kAttributes] == fat::de::kAttrLongName) continue;
    if (e[fat::de::kAttributes] & fat::de::kAttrVolumeLabel) continue;
    // Read by the source's type, because the copied entry still has the source's form.
    const u32 first = firstClusterOf(e, fat32_);
    if (first == 0) {
      // A FAT16 entry keeps other data in the FAT32 high word.
      if (tg_.converts) le::put16(e + fat::de::kFirstClusterHigh, 0);
      continue;
    }
    auto it = fileIndex_.find(first);
    if (it == fileIndex_.end()) {
      // ".." of a directory in the FAT32 root names the root's cluster,
      // which has its record; anything else without one is damage.
      elog(kLogError)->print("No relocation for cluster ").hex().print(first).endl();
      return false;
    }
    const RelocatedItem& item = fileList_[it->second];
    const u32 cluster = targetCluster(item.newStart);
    le::put16(e + fat::de::kFirstClusterLow, static_cast<u16>(cluster));
    // On a target that stays FAT12 or FAT16 the high word holds other data and is left alone.
    if (tg_.fat32) le::put16(e + fat::de::kFirstClusterHigh, static_cast<u16>(cluster >> 16));
    const bool isDir = (e[fat::de::kAttributes] & fat::de::kAttrDirectory) != 0;
    if (!isDir && factor > 1) {
      // Smaller clusters: the file's chain ends with its data, as its size
      // says, and the clusters past it stay free.
      const u64 size = le::get32(e + fat::de::kFileSize);
      const u64 whole = u64{item.count} * factor;
      // Example: 3 source clusters of 1024 bytes become 6 of 512; a file of 2100 bytes needs 5,
      // and the sixth stays free. The lower bound keeps one cluster for an empty file whose entry
      // still names one, and the upper bound stops a wrong size from reaching past the chain.
      usedClusters_[it->second] = static_cast<u32>(std::clamp<u64>((size + clusterBytes - 1) / clusterBytes, 1, whole));
    }
    // A dot entry gets its new number above but is not followed, because it leads to the directory
    // being rewritten or to its parent.
    if (isDotEntry(e) || !isDir) continue;
    if (std::find(visiting_.begin(), visiting_.end(), item.newStart) != visiting_.end()) {
      elog(kLogError)->print("Directory cycle at cluster ").hex().print(first).endl();
      return false;
    }
    if (!rewriteDirectoryAt(target, item.newStart, item.count, depth + 1)) return false;
  }
  return true;
}

// Reads one moved directory from the target, rewrites it and puts it back. A single read is enough
// because relocation made the chain contiguous. Subdirectories are written before the directory
// that holds them, and a failure leaves this directory's copied sectors unwritten.
bool FATOffsetProvider::rewriteDirectoryAt(BlockDev* target, u32 newStart, u32 count, u32 depth) {
  const u32 spc = src_.sectorsPerCluster, bps = src_.bytesPerSector;
  const u64 sectors = u64{count} * spc;
  // Tested before the buffer is allocated, so a wrong count cannot demand a huge one.
  if (sectors * bps > kMaxDirectoryBytes) return false;
  const u64 at = itemSector(newStart);
  std::vector<u8> bytes(sectors * bps);
  const u32 n = static_cast<u32>(sectors);
  if (target->read(at, n, bytes.data()) != n) return false;
  visiting_.push_back(newStart);
  const bool ok = rewriteTree(target, bytes, depth);
  visiting_.pop_back();
  return ok && target->write(at, n, bytes.data()) == n;
}

// Builds all FAT copies from a list of contiguous chains; what lies in no chain becomes free. The
// chains must be sorted by start and must not overlap, because the search below only moves
// forward. entry0 and entry1 are written as given.
bool FATOffsetProvider::writeFats(BlockDev* target, const std::vector<Chain>& chains, u32 entry0, u32 entry1,
                                  ProgressSink* progress) {
  const u32 bps = src_.bytesPerSector;
  const bool fat12 = !tg_.fat32 && tg_.sourceClusterCount <= fat::kFat12MaxClusters;
  const u32 eoc = tg_.fat32 ? 0x0FFFFFFF : fat12 ? 0xFFF : 0xFFFF;
  const u64 fatBytes = u64{tg_.newFatSize} * bps;
  const u64 fat0 = tg_.newReserved(src_);
  const u64 entries = u64{tg_.newClusterCount} + 2;
  size_t item = 0;
  // The entry of cluster c, to be asked for in ascending order of c. For a chain at 5 with count
  // 5, entries 5 to 8 point to the next cluster and entry 9 is the end mark. Numbers past the last
  // cluster read as 0.
  auto value = [&](u64 c) -> u32 {
    if (c == 0) return entry0;
    if (c == 1) return entry1;
    if (c >= entries) return 0;
    while (item < chains.size() && u64{chains[item].start} + chains[item].count <= c) ++item;
    if (item >= chains.size() || c < chains[item].start) return 0;
    return c + 1 == u64{chains[item].start} + chains[item].count ? eoc : static_cast<u32>(c + 1);
  };
  if (fat12) {
    // Entries of 12 bits can straddle a sector border, so this FAT, small by nature, is built
    // whole in memory instead of in pieces.
    std::vector<u8> fat(fatBytes, 0);
    for (u64 c = 0; c < entries && (c * 3 / 2 + 1) < fatBytes; ++c) {
      const u64 off = c * 3 / 2;
      const u32 v = value(c);
      // Two entries share three bytes. Entry 4 takes byte 6 and the low half of byte 7; entry 5
      // takes the high half of byte 7 and all of byte 8. The masks keep the neighbour's half.
      if (c & 1) {
        fat[off] = static_cast<u8>((fat[off] & 0x0F) | ((v & 0x0F) << 4));
        fat[off + 1] = static_cast<u8>(v >> 4);
      } else {
        fat[off] = static_cast<u8>(v);
        fat[off + 1] = static_cast<u8>((fat[off + 1] & 0xF0) | ((v >> 8) & 0x0F));
      }
    }
    for (u32 k = 0; k < src_.fatCount; ++k) {
      const u64 at = fat0 + u64{k} * tg_.newFatSize;
      if (target->write(at, tg_.newFatSize, fat.data()) != tg_.newFatSize) return false;
      if (progress) progress->setDone(static_cast<u32>(at + tg_.newFatSize));
    }
    return true;
  }
  const u32 width = tg_.fat32 ? 4 : 2;
  const u32 pieceSectors = 256;
  std::vector<u8> piece(u64{pieceSectors} * bps);
  for (u32 k = 0; k < src_.fatCount; ++k) {
    // Each copy starts again at entry 0, so the search through the chains has to start over too.
    item = 0;
    const u64 copy = fat0 + u64{k} * tg_.newFatSize;
    for (u64 s = 0; s < tg_.newFatSize; s += pieceSectors) {
      const u32 n = static_cast<u32>(std::min<u64>(pieceSectors, tg_.newFatSize - s));
      const u64 firstEntry = s * bps / width;
      const u32 count = n * bps / width;
      // Fills the piece to its end; entries past the last cluster come out as 0, so no old bytes
      // of the target remain in the FAT.
      for (u32 i = 0; i < count; ++i) {
        const u32 v = value(firstEntry + i);
        if (width == 4) le::put32(piece.data() + u64{i} * 4, v);
        else le::put16(piece.data() + u64{i} * 2, static_cast<u16>(v));
      }
      if (target->write(copy + s, n, piece.data()) != n) return false;
      if (progress) progress->setDone(static_cast<u32>(copy + s + n));
    }
  }
  return true;
}

// Counts the zero entries of the first FAT on the target, reading it as 4-byte entries, so it
// suits FAT32 only. It serves volumes that were only moved, where no records tell how many
// clusters are in use.
bool FATOffsetProvider::countFreeClusters(BlockDev* target, u32* out) {
  const u32 bps = src_.bytesPerSector, pieceSectors = 256;
  std::vector<u8> piece(u64{pieceSectors} * bps);
  const u64 fat0 = tg_.newReserved(src_);
  const u64 entries = u64{tg_.newClusterCount} + 2;
  u32 n = 0;
  for (u64 s = 0; s < tg_.newFatSize && s * bps / 4 < entries; s += pieceSectors) {
    const u32 count = static_cast<u32>(std::min<u64>(pieceSectors, tg_.newFatSize - s));
    if (target->read(fat0 + s, count, piece.data()) != count) return false;
    const u64 first = s * bps / 4;
    for (u64 i = 0; i < u64{count} * bps / 4; ++i) {
      const u64 c = first + i;
      // Only the low 28 bits are the entry's value; the top four are reserved and may be set in a
      // free one.
      if (c >= 2 && c < entries && (le::get32(piece.data() + i * 4) & 0x0FFFFFFF) == 0) ++n;
    }
  }
  *out = n;
  return true;
}

namespace {

// Where a volume converted to FAT32 keeps its FSInfo sector and the copy
// of its boot sector (each followed by the copy of FSInfo).
constexpr u16 kConvertedFsInfoSector = 1;
// With the copy of FSInfo behind it, sector 7 is the last one used, which is why convertTarget()
// asks for at least 8 reserved sectors.
constexpr u16 kConvertedBackupBootSector = 6;

// The FSInfo sector of a FAT32 volume with these counts.
void makeFsInfo(u8* s, u32 bytes, u32 freeClusters, u32 nextFree) {
  using namespace fat::fsinfo;
  std::memset(s, 0, bytes);
  le::put32(s + kLeadSignature, kLeadValue);
  le::put32(s + kStructSignature, kStructValue);
  le::put32(s + kFreeCount, freeClusters);
  // All ones stands for an unknown position.
  le::put32(s + kNextFree, nextFree);
  le::put32(s + kTrailSignature, kTrailValue);
}

// A FAT16 boot sector rewritten as the FAT32 one of the converted layout.
// The extended fields move to their FAT32 places. Boot code written for
// FAT16 cannot read a FAT32 volume: a bootable source gets the engine's
// FAT32 code, which starts the loader the old code named; a source without
// code gets a stub that hands the boot to the next device, as before.
void convertBootSector(u8* b, const fat::TargetGeometry& t, u32 reserved) {
  // The old code is examined first, because the area that holds it is overwritten and cleared
  // further down.
  const bool bootable = fat::hasBootCode(b, fat::bs::kBootCode16);
  u8 loader[fat::kLoaderNameLength];
  std::memset(loader, ' ', sizeof loader);
  if (bootable) (void)fat::findLoaderName(b, fat::bs::kBootCode16, loader);
  using namespace fat::bs;
  // Drive number, reserved byte, boot signature, serial number and label,
  // before the FAT32 fields overwrite them.
  u8 ext[kExtendedFields16Bytes];
  std::memcpy(ext, b + kDriveNumber16, sizeof ext);
  std::memset(b + kSectorsPerFat32, 0, kBootCode32 - kSectorsPerFat32);
  b[kJump + 0] = 0xEB;  // jmp short over the FAT32 parameters, nop
  // The jump counts from the end of its two bytes: 2 + 0x58 = 90, the offset at which FAT32 boot
  // code begins.
  b[kJump + 1] = 0x58;
  b[kJump + 2] = 0x90;
  b[kSectorsPerCluster] = static_cast<u8>(t.newSectorsPerCluster);
  le::put16(b + kReservedSectors, static_cast<u16>(reserved));
  le::put16(b + kRootEntryCount, 0);
  le::put16(b + kTotalSectors16, 0);
  // A zero here makes readers take the FAT size from the 32-bit field, and it is how they
  // recognise FAT32.
  le::put16(b + kSectorsPerFat16, 0);
  le::put32(b + kTotalSectors32, t.targetSectors);
  le::put32(b + kSectorsPerFat32, t.newFatSize);
  le::put32(b + kRootCluster, 2);  // the root directory's chain starts the data area
  le::put16(b + kFsInfoSector, kConvertedFsInfoSector);
  le::put16(b + kBackupBootSector, kConvertedBackupBootSector);
  std::memcpy(b + kDriveNumber32, ext, sizeof ext);
  std::memcpy(b + kFsTypeText32, "FAT32   ", sizeof(fat::BootSector::ext.fat32.fsTypeText));
  // Stops short of the signature, which is kept from the source.
  std::memset(b + kBootCode32, 0, kSignature - kBootCode32);
  if (bootable) {
    fat::installFat32BootCode(b, loader);
    return;
  }
  const u8 stub[] = {0xCD, 0x18, 0xEB, 0xFE};  // int 18h, then stop
  std::memcpy(b + kBootCode32, stub, sizeof stub);
}

}  // namespace

// Turns the copied FAT16 data into a FAT32 volume. The directories come first, because rewriting
// them settles how many clusters each file keeps; the FATs are built from those counts. The boot
// sector follows last, so until then sector 0 still describes the source's layout.
bool FATOffsetProvider::convertTarget(BlockDev* target, std::vector<u8>& boot, ProgressSink* progress) {
  const u32 bps = src_.bytesPerSector;
  const u32 newSpc = tg_.newSectorsPerCluster;
  const u32 factor = tg_.clusterFactor(src_);
  const u32 reserved = tg_.newReserved(src_);
  if (newSpc == 0 || bps < 512 || reserved < 8) return false;
  // The old root directory was copied to the start of the data area; the
  // rest of its chain's last cluster is made empty.
  const u32 rootSectors = src_.rootSectors();
  const u64 rootAt = tg_.newFirstDataSector(src_);
  const u64 rootChainSectors = u64{tg_.rootClusters} * newSpc;
  if (rootChainSectors * bps > kMaxDirectoryBytes || rootChainSectors < rootSectors) return false;
  // Zero bytes after the old entries end the directory, so the added room in the last cluster
  // reads as empty.
  std::vector<u8> root(rootChainSectors * bps, 0);
  if (target->read(rootAt, rootSectors, root.data()) != rootSectors) return false;
  usedClusters_.assign(fileList_.size(), 0);
  // Starts from the full length of each chain. rewriteTree() shortens those of files only, so
  // directories keep all their clusters.
  for (size_t i = 0; i < fileList_.size(); ++i) usedClusters_[i] = fileList_[i].count * factor;
  const u32 rootCount = static_cast<u32>(rootChainSectors);
  if (!rewriteTree(target, root, 0) || target->write(rootAt, rootCount, root.data()) != rootCount) {
    elog(kLogError)->print("Rewriting the directories failed").endl();
    return false;
  }
  // The FAT32 FATs: the root's chain, then every item's.
  std::vector<Chain> chains;
  chains.reserve(fileList_.size() + 1);
  // The root comes first at cluster 2 and the items follow in ascending order, as writeFats()
  // requires. A shortened chain leaves a gap of free clusters before the next one.
  chains.push_back({2, tg_.rootClusters});
  u64 used = tg_.rootClusters;
  for (size_t i = 0; i < fileList_.size(); ++i) {
    chains.push_back({targetCluster(fileList_[i].newStart), usedClusters_[i]});
    used += usedClusters_[i];
  }
  const Chain& last = chains.back();
  // One past the last chain. It equals the cluster count plus 2 when the volume is full to its
  // end, and FSInfo then gets the mark for an unknown position.
  const u64 nextFree = u64{last.start} + last.count;
  if (nextFree > u64{tg_.newClusterCount} + 2 || used > tg_.newClusterCount) return false;
  const u32 media = boot[fat::bs::kMedia];
  // Entry 0 repeats the media byte: 0xF8 gives 0x0FFFFFF8. Entry 1 has all its flag bits set,
  // which marks the volume as cleanly closed.
  if (!writeFats(target, chains, 0x0FFFFF00 | media, 0x0FFFFFFF, progress)) return false;
  // Reserved sectors: boot sector and its backup, FSInfo and its copy.
  convertBootSector(boot.data(), tg_, reserved);
  std::vector<u8> info(bps);
  makeFsInfo(info.data(), bps, tg_.newClusterCount - static_cast<u32>(used),
             nextFree < u64{tg_.newClusterCount} + 2 ? static_cast<u32>(nextFree) : kAllOnes32);
  // With sectors over 512 bytes the signature is also placed in the last two bytes of the sector.
  if (bps > 512) le::put16(boot.data() + bps - 2, 0xAA55);
  for (u64 at : {u64{0}, u64{kConvertedBackupBootSector}})
    if (target->write(at, 1, boot.data()) != 1 || target->write(at + 1, 1, info.data()) != 1) return false;
  return target->flush();
}

// Finishes the target after the copy: directories, FATs, boot sector, then FSInfo. It needs the
// plan that map() used, since it finds everything by the planned positions. The steps read copied
// data from the target and overwrite it, so the copy must be complete before the call.
bool FATOffsetProvider::fixupTarget(Ref<BlockDev> target, Ref<ProgressSink> progress) {
  if (!target || !src_.plausible()) return false;
  const u32 bps = src_.bytesPerSector;
  // All positions are counted in source sectors, so the device must use the same sector size.
  if (target->blockSize() != bps) return false;
  std::vector<u8> boot(bps);
  if (target->read(0, 1, boot.data()) != 1) {
    elog(kLogError)->print("Couldn't read the target's boot sector").endl();
    return false;
  }
  if (u64{tg_.targetSectors} > target->blockCount()) {
    elog(kLogError)->print("Target smaller than the volume planned for it").endl();
    return false;
  }
  u32 nextFree = 2;
  for (const RelocatedItem& r : fileList_) nextFree = std::max(nextFree, r.newStart + r.count);
  // The records must fit the present plan, which may have changed since they were made. This is
  // tested before the first write.
  if (u64{nextFree - 2} * tg_.clusterFactor(src_) > tg_.newClusterCount) return false;
  // Progress runs over the system area that is written, up to the data.
  const u32 progressTotal = tg_.newFirstDataSector(src_);
  if (progress) {
    progress->setTotal(progressTotal);
    progress->setDone(0);
  }

  // The reserved sectors that a FAT32 target gains are zeroed.
  if (tg_.extraReserved > 0) {
    std::vector<u8> zeros(u64{tg_.extraReserved} * bps, 0);
    if (target->write(src_.reservedSectors, tg_.extraReserved, zeros.data()) != tg_.extraReserved) return false;
  }
  if (tg_.converts) {
    const bool ok = convertTarget(target.get(), boot, progress.get());
    if (ok && progress) progress->setDone(progressTotal);
    return ok;
  }

  if (relocates()) {
    usedClusters_.clear();
    // Directories: the root first, then every subdirectory at its new place.
    if (fat32_) {
      // The copied boot sector still names the old root cluster, which leads to its record. The
      // new number is set in memory here and reaches the target with the boot sector near the end.
      auto it = fileIndex_.find(le::get32(boot.data() + fat::bs::kRootCluster));
      if (it == fileIndex_.end()) {
        elog(kLogError)->print("FAT32 root cluster has no relocation record").endl();
        return false;
      }
      const RelocatedItem& root = fileList_[it->second];
      le::put32(boot.data() + fat::bs::kRootCluster, root.newStart);
      if (!rewriteDirectoryAt(target.get(), root.newStart, root.count, 0)) {
        elog(kLogError)->print("Rewriting the directories failed").endl();
        return false;
      }
    } else {
      const u32 rootSectors = src_.rootSectors();
      // The fixed root area ends where the data begins, so its start is found by counting back
      // from there.
      const u64 at = u64{tg_.newFirstDataSector(src_)} - rootSectors;
      std::vector<u8> bytes(u64{rootSectors} * bps);
      bool ok = target->read(at, rootSectors, bytes.data()) == rootSectors;
      ok = ok && rewriteTree(target.get(), bytes, 0);
      ok = ok && target->write(at, rootSectors, bytes.data()) == rootSectors;
      if (!ok) {
        elog(kLogError)->print("Rewriting the directories failed").endl();
        return false;
      }
    }
    // Entries 0 and 1 (media byte, clean flags) come from the copied FAT.
    const bool fat12 = !fat32_ && tg_.sourceClusterCount <= fat::kFat12MaxClusters;
    // From the copy in use: with FAT32 mirroring off the others may be stale.
    u32 active = 0;
    const u32 flags = le::get16(boot.data() + fat::bs::kExtFlags);
    if (fat32_ && (flags & fat::bs::kExtFlagNoMirror) != 0 && (flags & fat::bs::kExtFlagActiveMask) < src_.fatCount)
      active = flags & fat::bs::kExtFlagActiveMask;
    std::vector<u8> first(bps);
    if (target->read(tg_.newReserved(src_) + u64{active} * tg_.newFatSize, 1, first.data()) != 1) return false;
    // Both entries must be fetched before writeFats() overwrites the FATs that hold them.
    u32 e0 = 0, e1 = 0;
    if (fat32_) {
      e0 = le::get32(first.data());
      e1 = le::get32(first.data() + fat::kFat32EntryBytes);
    } else if (fat12) {
      // The first two 12-bit entries share three bytes: F8 FF FF reads as 0xFFFFF8, which gives
      // 0xFF8 and 0xFFF.
      const u32 w = le::get16(first.data()) | (u32{first[2]} << 16);
      e0 = w & 0xFFF;
      e1 = (w >> 12) & 0xFFF;
    } else {
      e0 = le::get16(first.data());
      e1 = le::get16(first.data() + fat::kFat16EntryBytes);
    }
    std::vector<Chain> chains;
    chains.reserve(fileList_.size());
    for (const RelocatedItem& r : fileList_) chains.push_back({r.newStart, r.count});
    if (!writeFats(target.get(), chains, e0, e1, progress.get())) return false;
  } else {
    // Only moved: the copied FAT keeps its entries; entries past the
    // source's clusters are made free.
    const bool fat12 = !fat32_ && tg_.sourceClusterCount <= fat::kFat12MaxClusters;
    // FAT12 is left out because it does not grow.
    if (!fat12 && tg_.newClusterCount > tg_.sourceClusterCount) {
      const u32 width = fat32_ ? 4 : 2;
      std::vector<u8> s(bps);
      for (u32 k = 0; k < src_.fatCount; ++k) {
        const u64 fatStart = tg_.newReserved(src_) + u64{k} * tg_.newFatSize;
        // The first entry behind the source's clusters. With 25000 FAT16 clusters it is at byte
        // 25002 x 2 = 50004, which is offset 340 of FAT sector 97. That sector is cleared from
        // there on, which keeps the entries before it.
        const u64 byte = (u64{tg_.sourceClusterCount} + 2) * width;
        u64 sec = byte / bps;
        if (sec >= tg_.newFatSize) continue;
        if (target->read(fatStart + sec, 1, s.data()) != 1) return false;
        std::memset(s.data() + byte % bps, 0, bps - byte % bps);
        if (target->write(fatStart + sec, 1, s.data()) != 1) return false;
        std::fill(s.begin(), s.end(), 0);
        // The copy does not fill these sectors, so they hold whatever was on the target before;
        // left alone, new clusters would seem to be in use.
        for (++sec; sec < tg_.newFatSize; ++sec) {
          if (target->write(fatStart + sec, 1, s.data()) != 1) return false;
          if (progress && sec % 256 == 0) progress->setDone(static_cast<u32>(fatStart + sec));
        }
      }
    }
  }

  // The boot sector follows the new layout.
  const u32 total = tg_.targetSectors;
  // Written after the directories and FATs, when all that it describes is in place.
  u8* const bs = boot.data();
  le::put16(bs + fat::bs::kReservedSectors, static_cast<u16>(tg_.newReserved(src_)));
  if (fat32_) {
    le::put16(bs + fat::bs::kTotalSectors16, 0);
    le::put32(bs + fat::bs::kTotalSectors32, total);
    le::put16(bs + fat::bs::kSectorsPerFat16, 0);
    le::put32(bs + fat::bs::kSectorsPerFat32, tg_.newFatSize);
  } else {
    // The sector count goes into exactly one of the two fields, with the other 0: 40000 fits the
    // 16-bit one, 400000 needs the 32-bit one.
    le::put16(bs + fat::bs::kTotalSectors16, total < 0x10000 ? static_cast<u16>(total) : 0);
    le::put32(bs + fat::bs::kTotalSectors32, total < 0x10000 ? 0 : total);
    le::put16(bs + fat::bs::kSectorsPerFat16, static_cast<u16>(tg_.newFatSize));
  }
  if (target->write(0, 1, boot.data()) != 1) return false;
  if (fat32_) {
    // Both positions come from the source's boot sector. A 0 means that there is none, and one
    // outside the reserved sectors is not written to.
    const u32 backup = le::get16(bs + fat::bs::kBackupBootSector), info = le::get16(bs + fat::bs::kFsInfoSector);
    if (backup != 0 && backup + 1 < tg_.newReserved(src_) && target->write(backup, 1, boot.data()) != 1) return false;
    std::vector<u8> s(bps);
    if (info != 0 && info < tg_.newReserved(src_) && target->read(info, 1, s.data()) == 1 &&
        le::get32(s.data() + fat::fsinfo::kLeadSignature) == fat::fsinfo::kLeadValue &&
        le::get32(s.data() + fat::fsinfo::kStructSignature) == fat::fsinfo::kStructValue) {
      // After relocation the used clusters run from 2 without gaps, so the free ones are a
      // subtraction. In a volume that was only moved they are scattered and have to be counted in
      // the FAT.
      u32 freeClusters = tg_.newClusterCount - (nextFree - 2);
      if (!relocates() && !countFreeClusters(target.get(), &freeClusters)) return false;
      le::put32(s.data() + fat::fsinfo::kFreeCount, freeClusters);
      // Only relocation makes the cluster after the last item a free one; otherwise, or when the
      // volume is full, the position is stored as unknown.
      le::put32(s.data() + fat::fsinfo::kNextFree,
                relocates() && nextFree < tg_.newClusterCount + 2 ? nextFree : kAllOnes32);
      if (target->write(info, 1, s.data()) != 1) return false;
      if (backup != 0 && backup + 1 < tg_.newReserved(src_) && target->write(backup + 1, 1, s.data()) != 1) return false;
    }
  }
  if (!target->flush()) return false;
  if (progress) progress->setDone(progressTotal);
  return true;
}

}  // namespace Orvane14
