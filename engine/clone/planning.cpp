// Planning of the clone task: before a sector is copied, decides which
// source sectors go where on each target. It lays out new partition tables
// when the application chose new sizes, asks each file system which of its
// sectors are in use, builds the offset maps that move or compact data, and
// writes the result into the copy list that the copy pass executes.
//
// What a plan cannot place on a target (a target too small, a partition
// without a place in the new layout) is never dropped silently: those used
// sectors count as that target's write errors, and a partition left out is
// also reported through the task's error code.
#include "engine/clone/multisparsatask.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "engine/fs/areainfo.h"
#include "engine/fs/arealist.h"
#include "engine/fs/copysource.h"
#include "engine/io/blockviews.h"
#include "engine/clone/combinedareamap.h"
#include "engine/clone/planning_errors.h"
#include "engine/enginelog.h"
#include "engine/fs/filesystem.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"
#include "engine/fat/fatvolume.h"
#include "engine/ntfs/ntfsvolume.h"

namespace Orvane14 {

namespace {

// One cylinder of 255 heads and 63 sectors: the step by which the layout
// search takes sectors away from the chosen sizes.
constexpr u64 kCylinderSectors = 16065;
constexpr u32 kTrackSectors = 63;
constexpr u32 kHeads = 255;
// Steps of each size-decreasing strategy.
constexpr u32 kLayoutSteps = 10;
constexpr u64 kMaxS64 = static_cast<u64>(std::numeric_limits<s64>::max());

u64 blocksOf(const Ref<BlockDev>& d) { return d ? d->blockCount() : 0; }

// The target devices are released when a run ends; a later run sees none.
Ref<BlockDev> deviceAt(const std::vector<Ref<BlockDev>>& devices, u32 i) {
  return i < devices.size() ? devices[i] : Ref<BlockDev>();
}

u64 saturatingSub(u64 a, u64 b) { return a > b ? a - b : 0; }

// The end (exclusive) of the used sectors of `fs`, at most `limit`. The walk
// accepts only ranges that ascend, so a damaged enumeration cannot run on.
u64 usedEndOf(FileSystem& fs, u64 limit) {
  fs.reset(true);
  u64 end = 0;
  BlockArea r;
  for (u64 seen = 0; seen <= limit && fs.next(&r); ++seen) {
    if (r.first > r.last || r.first >= limit || r.first < end) break;
    end = std::min(r.last, limit - 1) + 1;
  }
  return end;
}

// The source sectors [lo, hi) that `shift` places inside a target of
// `count` blocks; hi all ones: no end within the 64-bit range.
void reachOf(s64 shift, u64 count, u64* lo, u64* hi) {
  if (shift >= 0) {
    u64 up = static_cast<u64>(shift);
    *lo = 0;
    *hi = count > up ? count - up : 0;
  } else {
    u64 down = static_cast<u64>(-(shift + 1)) + 1;
    *lo = down;
    *hi = count > kAllOnes64 - down ? kAllOnes64 : count + down;
  }
}

bool receivesAny(const std::vector<s64>& shifts, u32 targets) {
  for (u32 i = 0; i < targets; ++i) {
    if ((i < shifts.size() ? shifts[i] : 0) != kShiftNotCopied) return true;
  }
  return false;
}

// What a file system said of the last shrink it could not do, as the
// tail of a refusal: ": " and the reason, or nothing.
std::string shrinkReason(const Ref<FileSystem>& fs) {
  if (Ref<FATFileSystemBase> fat = refCast<FATFileSystemBase>(fs)) {
    const FATFileSystemBase::FatHealth& health = fat->health();
    return health.damaged && !health.reason.empty() ? ": " + health.reason : std::string();
  }
  Ref<ntfsmodel::NtfsVolume> ntfs = refCast<ntfsmodel::NtfsVolume>(fs);
  Ref<String> why = ntfs ? ntfs->shrinkRefusal() : nullptr;
  return why && why->length() != 0 ? ": " + why->str() : std::string();
}

// A data partition of the source as planning sees it.
struct PlanPartition {
  Ref<Partition> partition;
  u64 start = 0;  // absolute, from its table entry
  u64 size = 0;   // its blocks, clipped to the disk
  u8 type = 0;
  bool primary = false;
  bool active = false;
  bool hasArea = false;
  AreaInfo area;
  // Known once the layout search wants to shrink the partition.
  bool probed = false;
  Ref<FileSystem> fs;
  u64 usedEnd = 0;
  std::map<u64, u64> floors;  // unshrinkableFloor by chosen size
  // The table type per target when it is not the source's: a FAT16 volume
  // that becomes FAT32 on the way needs a FAT32 type.
  std::vector<u8> targetTypes;

  u8 typeOn(u32 target) const { return target < targetTypes.size() && targetTypes[target] ? targetTypes[target] : type; }

  // An area the application marked with no size at all is left out.
  bool skipped() const { return hasArea && area.minSize == 0 && area.maxSize == 0; }
};

}  // namespace

struct MultiSparsaTaskImpl::PlanContext {
  Ref<Disk> disk;                        // keeps the partitions' disk alive
  std::vector<Ref<Partition>> sorted;    // every partition by start, containers included
  std::vector<PlanPartition> data;       // primary and logical partitions by start
  u64 firstStart = 0;                    // the lowest start of any partition
  std::vector<std::pair<u64, u64>> copiedRanges;  // inclusive source ranges of copied partitions
};

// ---- checks and helpers ----

bool MultiSparsaTaskImpl::blockSizesMatch() {
  u32 sourceSize = sourceDevice_ ? sourceDevice_->blockSize() : 0;
  bool ok = sourceSize != 0;
  if (!ok) elog(kLogError)->print("The source has no block size; nothing is copied").endl();
  for (u32 i = 0; i < targetDevices_.size(); ++i) {
    // A target without a device receives nothing; planning counts that.
    if (!targetDevices_[i]) continue;
    u32 size = targetDevices_[i]->blockSize();
    if (size == sourceSize) continue;
    elog(kLogError)->print("Block size of target ").hex().print(i).print(" (").hex().print(size)
        .print(") differs from the source's (").hex().print(sourceSize).print("); nothing is copied").endl();
    ok = false;
  }
  if (!ok) errorCode_.store(kCloneErrorSetup, std::memory_order_release);
  return ok;
}

void MultiSparsaTaskImpl::planAtSetup() {
  if (!blockSizesMatch()) {
    refusedAtSetup_ = true;
    refusal_ = String::create("the source and a target have different sector sizes");
    return;
  }
  planningAtSetup_ = true;
  planPass();
  planningAtSetup_ = false;
  if (refusal_) {
    refusedAtSetup_ = true;
    errorCode_.store(kCloneErrorPartitionNotPlaced, std::memory_order_release);
    // Nothing was written; what planning counted against the targets is no
    // copy's errors.
    for (TargetCounters& c : counters_) c.writeErrors.store(0, std::memory_order_relaxed);
    elog(kLogError)->print("The copy is refused: ").print(refusal_).endl();
    return;
  }
  preplanned_ = true;
}

void MultiSparsaTaskImpl::refusePlan(Ref<String> reason) {
  elog(kLogError)->print(reason).endl();
  if (planningAtSetup_ && !refusal_) refusal_ = std::move(reason);
}

Ref<String> MultiSparsaTaskImpl::areaText(const Ref<FileSystem>& fs, u64 sourceStart) {
  Ref<String> name = fs ? fileSystemTypeName(static_cast<FileSystemType>(fs->fileSystemType())) : nullptr;
  std::string text = "the ";
  if (name && name->length() != 0) {
    text += name->str();
    text += " volume";
  } else {
    text += "area";
  }
  text += " at sector " + std::to_string(sourceStart);
  return String::create(text);
}

u64 MultiSparsaTaskImpl::unshrinkableFloor(const Ref<FileSystem>& fs, u64 size, u64 usedEnd) {
  if (size >= usedEnd || !fs) return size;
  // The provider prepareArea would build for this size; with one, used data
  // past the new end is moved inside it.
  if (size > 0 && fs->createOffsetProvider(defrag_ ? 0 : size, size)) return size;
  return usedEnd;
}

void MultiSparsaTaskImpl::addOutsideRun(u64 first, u64 last, const std::vector<s64>& shifts, bool unpartitioned) {
  if (first > last) return;
  const u32 n = targetCount();
  // Cut the range wherever some target's reach begins or ends, so that
  // every piece either lies inside a target or outside it as a whole.
  std::vector<u64> cuts{first};
  std::vector<u64> lo(n), hi(n);
  for (u32 i = 0; i < n; ++i) {
    s64 s = i < shifts.size() ? shifts[i] : 0;
    if (s == kShiftNotCopied) continue;
    reachOf(s, blocksOf(deviceAt(targetDevices_, i)), &lo[i], &hi[i]);
    for (u64 c : {lo[i], hi[i]}) {
      if (c > first && c <= last) cuts.push_back(c);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (size_t k = 0; k < cuts.size(); ++k) {
    u64 a = cuts[k];
    u64 b = k + 1 < cuts.size() ? cuts[k + 1] - 1 : last;
    std::vector<s64> piece = shifts;
    std::vector<u32> outside;
    for (u32 i = 0; i < n; ++i) {
      s64 s = i < shifts.size() ? shifts[i] : 0;
      if (s == kShiftNotCopied || (a >= lo[i] && a < hi[i])) continue;
      if (piece.size() < n) piece.resize(n, 0);
      piece[i] = kShiftNotCopied;
      outside.push_back(i);
    }
    u64 length = b - a + 1;
    if (receivesAny(piece, n)) length = addUncoveredRun(copyList_, a, b, piece);
    // Space outside every partition holds no file system's data: what of
    // it lies past a target's end is simply not copied there.
    if (unpartitioned) {
      for (u32 i : outside) {
        elog(kLogWarning)->print("Unpartitioned sectors ").hex().print(a).print("-").hex().print(b)
            .print(" lie past the end of target ").hex().print(i).print(" and are not copied there").endl();
      }
      continue;
    }
    for (u32 i : outside) {
      counters_[i].writeErrors.fetch_add(length, std::memory_order_relaxed);
      refusePlan(String::create("sectors " + std::to_string(a) + "-" + std::to_string(b) + " of the source lie past the end of target " +
                                std::to_string(i + 1) + " (" + std::to_string(blocksOf(deviceAt(targetDevices_, i))) + " sectors)"));
    }
  }
}

// ---- plan ----

bool MultiSparsaTaskImpl::planPass() {
  const u32 n = targetCount();
  // Every run plans from what the creator asked; what an earlier run
  // concluded about its devices does not carry over.
  usedOnly_ = requestedUsedOnly_;
  defrag_ = requestedDefrag_;
  copyInterPartition_ = requestedCopyInterPartition_;
  const u64 sourceBlocks = blocksOf(sourceDevice_);
  elog(kLogInfo)->print("NoSkip: ").hex().print(static_cast<u32>(!usedOnly_)).endl();
  elog(kLogInfo)->print("Source sectors: ").hex().print(sourceBlocks).endl();
  elog(kLogInfo)->print("Number of targets: ").hex().print(n).endl();
  u64 largest = 0;
  u64 smallest = kAllOnes64;
  for (u32 i = 0; i < n; ++i) {
    u64 count = blocksOf(deviceAt(targetDevices_, i));
    elog(kLogInfo)->print("Number of sectors of target ").hex().print(i).print(": ").hex().print(count).endl();
    largest = std::max(largest, count);
    smallest = std::min(smallest, count);
  }

  sectorsToCopy_.store(std::min(sourceBlocks, largest), std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  verifyStarted_.store(false, std::memory_order_relaxed);
  copyPassDone_.store(false, std::memory_order_relaxed);
  elog(kLogInfo)->print("Number of overall sectors: ").hex().print(sectorsToCopy()).endl();

  // A target smaller than the source cannot take every sector; with sizes
  // chosen per area only the used ones are copied.
  if (sourceBlocks > smallest && areas_ && !usedOnly_) usedOnly_ = true;

  copyList_.clear();
  postProcessNeeded_.store(false, std::memory_order_relaxed);
  targetLayouts_.clear();
  providers_.clear();
  overallSectors_ = 0;

  // A volume is one area over the whole volume; only a whole drive has a
  // table to plan from.
  Ref<Disk> disk = sourcePartitionTable(source_, sourceDevice_);
  bool completed;
  if (!disk || !disk->partition(0)) {
    completed = planWholeDevice();
  } else {
    PlanContext ctx;
    ctx.disk = disk;
    Ref<TVector<Ref<Partition>>> sorted = sortedPartitions(disk);
    for (const Ref<Partition>& p : *sorted) {
      if (p) ctx.sorted.push_back(p);
    }
    // A dynamic disk keeps its own volume database in places no partition
    // table tells of: it is copied sector by sector.
    if (hasDynamicDiskPartition(disk)) {
      usedOnly_ = false;
      defrag_ = false;
      copyInterPartition_ = true;
    }
    ctx.firstStart = ctx.sorted.empty() ? 0 : ctx.sorted.front()->tableEntry().start();
    for (const Ref<Partition>& p : ctx.sorted) {
      if (!p->isPrimary() && !p->isLogical()) continue;
      MbrEntry entry = p->tableEntry();
      PlanPartition part;
      part.partition = p;
      part.start = entry.start();
      part.size = p->blockCount();
      // Nothing of an empty entry can be copied or placed.
      if (part.size == 0) continue;
      part.type = entry.type();
      part.primary = p->isPrimary();
      part.active = entry.bootIndicator() == kBootActive;
      part.hasArea = findAreaById(areas_, part.start, &part.area);
      ctx.data.push_back(std::move(part));
    }
    if (areas_) planLayouts(ctx);
    checkKeptTable(ctx);
    completed = planPartitions(ctx);
    if (completed) planOutsidePartitions(ctx);
  }

  overallSectors_ = copyListSectors(copyList_);
  elog(kLogInfo)->print("Overall sectors to clone: ").hex().print(overallSectors_).endl();
  return completed;
}

// ---- target layouts ----

void MultiSparsaTaskImpl::planLayouts(PlanContext& ctx) {
  // Strategy 0 keeps the alignment, 1 drops it, 2 takes whole cylinders
  // from the chosen sizes down to the current sizes, 3 down to the minimum
  // sizes; each of the last two in up to ten steps.
  u32 k = 0;
  u32 j = 1;
  for (;;) {
    if (layoutAttempt(ctx, k, j)) {
      // The same attempt again with the types the placed volumes need: the
      // types do not move anything, so the places stay as they are.
      if (layoutTypes(ctx) && !layoutAttempt(ctx, k, j)) {
        elog(kLogError)->print("The layout with the new partition types could not be built again").endl();
      }
      return;
    }
    switch (k) {
      case 0:
        elog(kLogInfo)->print("Dropping partition alignment").endl();
        k = 1;
        break;
      case 1:
        elog(kLogInfo)->print("decreasing sizes of previous parititons (>= CURRENT)").endl();
        k = 2;
        break;
      case 2:
        elog(kLogInfo)->print("decreasing sizes of previous parititons (>= CURRENT)").endl();
        if (j < kLayoutSteps) {
          ++j;
        } else {
          j = 1;
          k = 3;
        }
        break;
      default:
        elog(kLogInfo)->print("decreasing sizes of previous partitions (< CURRENT)").endl();
        if (j < kLayoutSteps) {
          ++j;
        } else {
          // The last attempt's layouts stay; the partitions they lack are
          // reported when the copy list is built.
          elog(kLogInfo)->print("could not find enough space for this partition. Unpredictable behavior.").endl();
          return;
        }
        break;
    }
  }
}

bool MultiSparsaTaskImpl::layoutTypes(PlanContext& ctx) {
  const u32 n = targetCount();
  bool changed = false;
  u32 placed = 0;
  for (PlanPartition& part : ctx.data) {
    if (part.skipped()) continue;
    const u32 index = placed++;
    if (!part.probed) {
      part.fs = probeFileSystem(WindowBlockDev::create(part.partition, false, 0, part.size));
      part.usedEnd = usedEndOf(*part.fs, part.size);
      part.probed = true;
    }
    Ref<FATFileSystemBase> fat = refCast<FATFileSystemBase>(part.fs);
    if (!fat) continue;
    for (u32 i = 0; i < n && i < targetLayouts_.size(); ++i) {
      u64 start = 0, size = 0;
      if (!targetLayouts_[i] || !targetLayouts_[i]->partitionAt(index, &start, &size)) continue;
      const FATFileSystemBase::TargetLayoutAnswer answer = fat->targetLayout(size, start);
      if (!answer.convertsToFat32 || answer.partitionType == 0 || answer.partitionType == part.typeOn(i)) continue;
      elog(kLogInfo)->print("The FAT16 volume at ").hex().print(part.start).print(" becomes FAT32 on target ").hex()
          .print(i).print(": partition type ").hex().print(u32{answer.partitionType}).endl();
      part.targetTypes.resize(n, 0);
      part.targetTypes[i] = answer.partitionType;
      changed = true;
    }
  }
  return changed;
}

bool MultiSparsaTaskImpl::layoutAttempt(PlanContext& ctx, u32 k, u32 j) {
  const u32 n = targetCount();
  targetLayouts_.assign(n, nullptr);
  for (u32 i = 0; i < n; ++i) {
    Ref<BlockDev> target = deviceAt(targetDevices_, i);
    if (!target) continue;
    // An alignment of one block is no alignment; the cylinder layout is
    // taken instead.
    bool aligned = alignmentBytes_ != 0 && alignmentBytes_ != target->blockSize() && k != 1;
    targetLayouts_[i] = aligned ? PartMan::createAligned(target, ctx.firstStart, alignmentBytes_)
                                : PartMan::create(target, ctx.firstStart, kTrackSectors, kHeads);
  }

  for (PlanPartition& part : ctx.data) {
    for (u32 i = 0; i < n; ++i) {
      const Ref<PartMan>& layout = targetLayouts_[i];
      if (!layout) continue;
      if (part.skipped()) {
        elog(kLogInfo)->print("skipping this partition").endl();
        continue;
      }
      u64 size = part.size;
      if (part.hasArea) {
        size = i < part.area.targetSizes.count() ? part.area.targetSizes.at(i) : part.size;
        if (k >= 2) {
          // Sizes already at or below the strategy's floor are left alone.
          u64 floor = k == 2 ? part.area.currentSize : part.area.minSize;
          if (size > floor) size = std::max(floor, saturatingSub(size, j * kCylinderSectors));
        }
      }
      u64 limit = layout->freeSectors(part.primary);
      if (part.hasArea) limit = std::min(limit, part.area.maxSize);
      size = std::min(size, limit);
      if (part.hasArea) size = std::max(size, part.area.minSize);
      // Shrinking past the used data is only possible with a provider that
      // moves it; otherwise the partition keeps room for all of it.
      if (size < part.size) {
        if (!part.probed) {
          part.fs = probeFileSystem(WindowBlockDev::create(part.partition, false, 0, part.size));
          part.usedEnd = usedEndOf(*part.fs, part.size);
          part.probed = true;
        }
        auto it = part.floors.find(size);
        if (it == part.floors.end()) it = part.floors.emplace(size, unshrinkableFloor(part.fs, size, part.usedEnd)).first;
        size = std::max(size, it->second);
      }
      if (size > limit) {
        elog(kLogInfo)->print("Target too small to resize on ").hex().print(i).endl();
        return false;
      }
      if (!layout->addPartition(size, part.typeOn(i), part.primary, part.active)) {
        elog(kLogWarning)->print("Partition could not be created on ").hex().print(i).endl();
        return false;
      }
    }
  }
  return true;
}

// ---- copy-list entries ----

void MultiSparsaTaskImpl::checkKeptTable(PlanContext& ctx) {
  // A target that keeps the source's table must hold every partition the
  // table names, the extended ones included: an entry that ran past the
  // disk's end would leave a table no system can use, whatever the file
  // system inside could be shrunk to. The first data partition that does
  // not fit is named; a container only when every data partition fits.
  const u32 n = targetCount();
  for (u32 i = 0; i < n; ++i) {
    if (i < targetLayouts_.size() && targetLayouts_[i]) continue;
    const u64 count = blocksOf(deviceAt(targetDevices_, i));
    Ref<Partition> first;
    for (bool containers : {false, true}) {
      for (const Ref<Partition>& p : ctx.sorted) {
        MbrEntry entry = p->tableEntry();
        if (p->isExtended() != containers || entry.count() == 0) continue;
        if (u64{entry.start()} + entry.count() > count) {
          first = p;
          break;
        }
      }
      if (first) break;
    }
    if (!first) continue;
    MbrEntry entry = first->tableEntry();
    const u64 start = entry.start();
    Ref<String> what = first->isExtended()
                           ? String::create("the extended partition at sector " + std::to_string(start))
                           : areaText(probeFileSystem(WindowBlockDev::create(first, false, 0, first->blockCount())), start);
    refusePlan(String::create(what->str() + " ends at sector " + std::to_string(start + entry.count()) +
                              ", past the end of target " + std::to_string(i + 1) + " (" + std::to_string(count) +
                              " sectors)"));
  }
}

bool MultiSparsaTaskImpl::planPartitions(PlanContext& ctx) {
  const u32 n = targetCount();
  elog(kLogInfo)->print("Printing partition layout determined for target").endl();
  u32 placed = 0;  // the running number of the partition in the new layouts
  for (PlanPartition& part : ctx.data) {
    elog(kLogInfo)->print("Start: ").hex().print(part.start).endl();
    elog(kLogInfo)->print("Size: ").hex().print(part.size).endl();
    if (part.skipped()) {
      elog(kLogInfo)->print("skipping this partition").endl();
      continue;
    }
    ctx.copiedRanges.emplace_back(part.start, part.start + part.size - 1);
    std::vector<u64> starts(n, part.start);
    std::vector<u64> sizes(n, part.size);
    for (u32 i = 0; i < n; ++i) {
      if (i < targetLayouts_.size() && targetLayouts_[i]) {
        u64 s = 0, c = 0;
        if (targetLayouts_[i]->partitionAt(placed, &s, &c)) {
          starts[i] = s;
          sizes[i] = c;
        } else {
          // Its used sectors are counted as this target's write errors by
          // prepareArea, which finds no room for them.
          elog(kLogFatal)->print("New partition not found :(").endl();
          refusePlan(String::create("the partition at sector " + std::to_string(part.start) + " (" +
                                    std::to_string(part.size) + " sectors) has no place in the new layout of target " +
                                    std::to_string(i + 1)));
          errorCode_.store(kCloneErrorPartitionNotPlaced, std::memory_order_release);
          sizes[i] = 0;
        }
      }
      // The area ends inside the target: start plus size fit its blocks.
      u64 count = blocksOf(deviceAt(targetDevices_, i));
      sizes[i] = starts[i] < count ? std::min(sizes[i], count - starts[i]) : 0;
      if (part.hasArea) sizes[i] = std::min(sizes[i], part.area.maxSize);
      elog(kLogInfo)->print("Target ").hex().print(i).print(": start ").hex().print(starts[i])
          .print(", size ").hex().print(sizes[i]).endl();
    }
    ++placed;
    if (!prepareArea(part.partition, part.start, starts, sizes)) return false;
  }
  return true;
}

void MultiSparsaTaskImpl::planOutsidePartitions(PlanContext& ctx) {
  const u64 sourceBlocks = blocksOf(sourceDevice_);
  if (copyInterPartition_ && !areas_) {
    std::vector<std::pair<u64, u64>> ranges = ctx.copiedRanges;
    std::sort(ranges.begin(), ranges.end());
    u64 pos = 0;
    u64 inter = 0;
    for (const auto& [first, last] : ranges) {
      if (first > pos) {
        // The space in front of the first partition holds the table and
        // the boot code: it must reach every target.
        addOutsideRun(pos, first - 1, {}, pos != 0);
        inter += first - pos;
      }
      pos = std::max(pos, last + 1);
    }
    if (!ranges.empty() && ranges.back().first < sectorsToCopy() && pos < sourceBlocks) {
      addOutsideRun(pos, sourceBlocks - 1, {}, true);
      inter += sourceBlocks - pos;
    }
    elog(kLogInfo)->print("Inter-partition sectors: ").hex().print(inter).endl();
    return;
  }

  elog(kLogInfo)->print("Skipping inter-partition areas").endl();
  // The boot area goes unchanged to every target; a new layout replaces
  // its table when it is committed after the copy.
  u64 bootEnd = std::min(ctx.firstStart, sourceBlocks);
  if (bootEnd > 0) addOutsideRun(0, bootEnd - 1, {}, false);
  // The extended boot records of the source's chain are only of use to a
  // target that keeps the source's table.
  const u32 n = targetCount();
  std::vector<s64> shifts(n, 0);
  for (u32 i = 0; i < n; ++i) {
    if (i < targetLayouts_.size() && targetLayouts_[i]) shifts[i] = kShiftNotCopied;
  }
  for (const Ref<Partition>& p : ctx.sorted) {
    if (!p->isLogical()) continue;
    u64 table = p->tableSector();
    u64 start = p->tableEntry().start();
    if (table >= start || table >= sourceBlocks) continue;
    addOutsideRun(table, std::min(start, sourceBlocks) - 1, shifts, false);
  }
}

bool MultiSparsaTaskImpl::planWholeDevice() {
  const u32 n = targetCount();
  const u64 sourceBlocks = blocksOf(sourceDevice_);
  AreaInfo area;
  bool hasArea = areas_ && areas_->count() > 0;
  if (hasArea) area = areas_->get(0);
  std::vector<u64> starts(n, 0);
  std::vector<u64> sizes(n, sourceBlocks);
  bool shrinks = false;
  for (u32 i = 0; i < n; ++i) {
    u64 chosen = hasArea && i < area.targetSizes.count() ? area.targetSizes.at(i) : 0;
    if (chosen != 0) sizes[i] = chosen;
    shrinks = shrinks || sizes[i] < sourceBlocks;
  }
  // A volume that cannot move its data keeps room for all of it.
  if (shrinks && sourceDevice_) {
    Ref<FileSystem> fs = probeFileSystem(WindowBlockDev::create(sourceDevice_, false, 0, sourceBlocks));
    u64 usedEnd = usedEndOf(*fs, sourceBlocks);
    for (u32 i = 0; i < n; ++i) {
      if (sizes[i] < sourceBlocks) sizes[i] = std::max(sizes[i], unshrinkableFloor(fs, sizes[i], usedEnd));
    }
  }
  for (u32 i = 0; i < n; ++i) sizes[i] = std::min(sizes[i], blocksOf(deviceAt(targetDevices_, i)));
  return prepareArea(sourceDevice_, 0, starts, sizes);
}

// ---- one area ----

namespace {

// Where one area goes on one target.
struct AreaPlace {
  Ref<OffsetProvider> working;  // null: the area stays where it is
  u64 first = 0;                // the target area [first, end), inside the device
  u64 end = 0;
  bool moved = false;           // a provider moves or compacts the data
};

}  // namespace

bool MultiSparsaTaskImpl::prepareArea(Ref<BlockDev> areaDevice, u64 sourceStart,
                                      const std::vector<u64>& targetStarts,
                                      const std::vector<u64>& targetSizes) {
  const u32 n = targetCount();
  const u64 areaBlocks = blocksOf(areaDevice);
  if (areaBlocks == 0) return true;
  Ref<FileSystem> fs = probeFileSystem(WindowBlockDev::create(areaDevice, false, 0, areaBlocks));
  const u64 fsSize = fs->sizeSectors();
  u64 maxSector = fsSize;
  if (defrag_) {
    maxSector = 0;
  } else if (!targetSizes.empty()) {
    maxSector = *std::min_element(targetSizes.begin(), targetSizes.end());
  }
  // Used sectors can lie past the file system's own size (NTFS keeps its
  // backup boot sector in the partition's last sector, past its last whole
  // cluster): a target that ends before them needs the provider as much as
  // a smaller one, or they would be lost.
  u64 usedEnd = fsSize;
  if (!defrag_ && maxSector >= fsSize && maxSector < areaBlocks) usedEnd = std::max(fsSize, usedEndOf(*fs, areaBlocks));
  // Bridged free gaps would be moved along with the data they lie between.
  if (defrag_ || usedEnd > maxSector) fs->setMaxGap(0);
  fs->reset(usedOnly_);

  std::vector<AreaPlace> places(n);
  for (u32 i = 0; i < n; ++i) {
    AreaPlace& place = places[i];
    u64 start = i < targetStarts.size() ? targetStarts[i] : sourceStart;
    u64 size = i < targetSizes.size() ? targetSizes[i] : 0;
    u64 count = blocksOf(deviceAt(targetDevices_, i));
    // The area is cut to the device, and positions stay in the signed
    // range of the shifts; what is left holds nothing.
    if (start >= count || start > kMaxS64 || sourceStart > kMaxS64) continue;
    size = std::min(size, count - start);
    if (size == 0) continue;
    place.first = start;
    place.end = start + size;
    s64 delta = static_cast<s64>(start) - static_cast<s64>(sourceStart);
    // A shrink below what the file system says it can reach would leave a
    // volume larger than its partition once post-processing fails.
    if (size < fsSize) {
      u64 minimum = 0, recommended = 0, largest = 0;
      if (!fs->getSizes(&minimum, &recommended, &largest)) minimum = fsSize;
      if (size < minimum) {
        // The scheme asked for that size says why it cannot be built.
        fs->createOffsetProvider(defrag_ ? 0 : size, size);
        refusePlan(String::create(areaText(fs, sourceStart)->str() + " cannot be shrunk below " +
                                  std::to_string(minimum) + " sectors; target " + std::to_string(i + 1) + " gives it " +
                                  std::to_string(size) + shrinkReason(fs)));
      }
    }
    Ref<OffsetProvider> scheme;
    if (defrag_ || size < usedEnd) {
      elog(kLogInfo)->print("Creating defrag scheme with max_sector = ").hex().print(maxSector).endl();
      scheme = fs->createOffsetProvider(defrag_ ? 0 : size, size);
    }
    // A FAT16 or FAT32 volume whose partition grows gets its larger FATs
    // laid out on the way, defragmented only when asked for; the provider
    // finishes the target after the copy.
    Ref<FATFileSystemBase> fat = refCast<FATFileSystemBase>(fs);
    if (!scheme && fat && size > areaBlocks &&
        (fat->fileSystemType() == kFsFat16 || fat->fileSystemType() == kFsFat32)) {
      fat->setProviderMode(defrag_);
      scheme = fat->createOffsetProvider(maxSector, size);
    }
    if (delta != 0) place.working = ShiftOffsetProvider::create(delta);
    if (scheme) {
      place.moved = true;
      place.working = CombinedAreaMap::combine(place.working, scheme);
      providers_[{i, start}] = scheme;
    }
  }

  // The next run of sectors from relative sector p, at most maxLen long,
  // for which every target has one answer: its shift, or not copied. `lost`
  // marks the targets that should have received the run but have no room.
  std::vector<s64> shifts(n);
  std::vector<u8> lost(n);
  auto nextPiece = [&](u64 p, u64 maxLen) {
    u64 len = maxLen;
    for (u32 i = 0; i < n; ++i) {
      const AreaPlace& place = places[i];
      shifts[i] = kShiftNotCopied;
      lost[i] = 1;
      if (place.end == 0) continue;
      OffsetMapping m = place.working ? place.working->map(p) : OffsetMapping{0, kAllOnes64};
      // A provider answering for no sector would stop the walk.
      len = std::min(len, m.count == 0 ? u64{1} : m.count);
      if (m.delta == OffsetProvider::kNotCopied) {
        lost[i] = 0;
        continue;
      }
      s64 at = 0;
      if (sourceStart + p > kMaxS64 ||
          __builtin_add_overflow(static_cast<s64>(sourceStart + p), m.delta, &at) || at < 0) {
        continue;
      }
      u64 t = static_cast<u64>(at);
      if (t < place.first) {
        len = std::min(len, place.first - t);
        continue;
      }
      if (t >= place.end) continue;
      len = std::min(len, place.end - t);
      shifts[i] = m.delta;
      lost[i] = 0;
    }
    return len;
  };

  // Walks the enumerator's ranges; with `plan`, enters the runs into the
  // copy list, and always adds the unplaced sectors to `unplaced`. False
  // when cancelled.
  std::vector<u64> unplaced(n, 0);
  auto walk = [&](bool plan) {
    u64 nextFree = 0;
    BlockArea r;
    for (u64 seen = 0; seen <= areaBlocks && fs->next(&r); ++seen) {
      if (!waitWhilePaused()) return false;
      // Ranges ascend and stay inside the area; anything else is damage
      // and ends the walk rather than overlapping what was planned.
      if (r.first > r.last || r.first >= areaBlocks || r.first < nextFree) break;
      u64 a = r.first;
      u64 b = std::min(r.last, areaBlocks - 1);
      nextFree = b + 1;
      CopyRun run;
      bool open = false;
      auto flush = [&] {
        if (!open) return;
        open = false;
        if (plan && receivesAny(run.shifts, n)) addUncoveredRun(copyList_, run.first, run.last, run.shifts);
      };
      for (u64 p = a; p <= b;) {
        u64 len = nextPiece(p, b - p + 1);
        for (u32 i = 0; i < n; ++i) {
          if (lost[i]) unplaced[i] += len;
        }
        u64 first = sourceStart + p;
        if (open && run.last + 1 == first && run.shifts == shifts) {
          run.last += len;
        } else {
          flush();
          run = CopyRun{first, first + len - 1, shifts};
          open = true;
        }
        p += len;
      }
      flush();
    }
    return true;
  };

  if (!walk(true)) return false;
  bool anyUnplaced = std::any_of(unplaced.begin(), unplaced.end(), [](u64 v) { return v != 0; });
  if (anyUnplaced && !usedOnly_) {
    // Copying every sector was asked for, but what counts as lost is the
    // used data: free sectors past a smaller area are no loss.
    std::fill(unplaced.begin(), unplaced.end(), 0);
    fs->reset(true);
    if (!walk(false)) return false;
  }
  for (u32 i = 0; i < n; ++i) {
    if (unplaced[i] == 0) continue;
    counters_[i].writeErrors.fetch_add(unplaced[i], std::memory_order_relaxed);
    std::string why = areaText(fs, sourceStart)->str() + ": target " + std::to_string(i + 1) + " has no room for " +
                      std::to_string(unplaced[i]) + " of its used sectors";
    const u64 size = i < targetSizes.size() ? targetSizes[i] : 0;
    if (size < usedEnd && !places[i].moved) why += " (it cannot be shrunk to " + std::to_string(size) + " sectors)";
    refusePlan(String::create(why + shrinkReason(fs)));
  }
  return true;
}

}  // namespace Orvane14
