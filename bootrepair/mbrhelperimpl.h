// The working object of one boot-repair run and the geometry it writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bootrepair/mbrhelper.h"
#include "engine/partition/disk.h"

namespace Orvane14 {

class SystemHive;

// A partition's byte offset from the start of its disk before and after
// the copy.
struct OffsetPair {
  u64 oldOffset = 0;
  u64 newOffset = 0;
  bool operator==(const OffsetPair&) const = default;
};

// The starts (sectors) of both sides, each sorted with duplicates gone,
// paired in step up to the shorter list; with no source starts (an image
// or a volume source) each target start is paired with itself, so values
// naming the disk's own partitions still follow the new signature.
std::vector<OffsetPair> offsetPairs(std::vector<u64> sourceStarts, u32 sourceBlockSize, std::vector<u64> targetStarts,
                                    u32 targetBlockSize);

// The geometry chosen for the target: cylinders, heads, sectors per track
// and a mode (0: not set; 1: the three values are used unchanged).
struct ChsGeometry {
  u32 cylinders = 0;
  u32 heads = 0;
  u32 sectors = 0;
  u32 mode = 0;

  bool isSet() const noexcept { return cylinders && heads && sectors && mode; }
  u32 effectiveHeads() const noexcept { return heads; }
  // The triple of absolute sector `lba`; cylinder 1023, the last head and
  // the last sector beyond CHS reach. Only for a set geometry.
  Chs chsOf(u64 lba) const noexcept;
};

// Lives for one run: the target disk and, for a volume target, its
// partition. Every step answers whether it did its work; a step that
// refuses writes nothing.
class MBRHelperImpl : public virtual Object {
 public:
  static Ref<MBRHelperImpl> create(Ref<CopySource> source, Ref<Medium> target, Ref<Disk> targetDisk,
                                   Ref<Partition> sourcePartition, Ref<Partition> targetPartition);

  // Sets the geometry from the record's arrays; a mode beyond the arrays
  // or values that do not fit the CHS bytes leave it unset.
  void chooseGeometry(const MbrHelperOptions& options);
  const ChsGeometry& geometry() const noexcept { return geometry_; }

  bool adjustPartitionType(u32 type);
  bool resizePartition(u64 newSize);
  bool adjustMBRCHS();
  bool adjustBSOffset();
  bool patchLBA();
  bool adjustBSCHS();
  bool changeTargetVolumeID();
  // Gives the disk a new signature and makes the boot configuration data
  // and the SYSTEM hive of every NTFS volume follow it and the new
  // partition offsets. Every edit is prepared first, then the files are
  // replaced, then the signature is written; on any failure the files
  // already replaced get their old contents back and the old signature
  // stays. True only when everything was written.
  bool changeMBRWinIDAndBCD(bool adjustDriver);

  // The storage-driver edit of one control set of an open SYSTEM hive:
  // the critical device entry of IDE controllers and the start values of
  // the drivers whose files `driverExists` finds. False when hivex
  // refused a change.
  static bool adjustDriver(SystemHive& hive, size_t controlSet, const std::string& controlSetName,
                           const std::function<bool(const std::string&)>& driverExists);

 private:
  MBRHelperImpl(Ref<CopySource> source, Ref<Medium> target, Ref<Disk> targetDisk, Ref<Partition> sourcePartition,
                Ref<Partition> targetPartition);
  // The per-partition halves of the four boot-sector steps.
  bool adjustBSOffset(const Ref<Partition>& part);
  bool patchLBA(const Ref<Partition>& part);
  bool adjustBSCHS(const Ref<Partition>& part);
  bool changeTargetVolumeID(const Ref<Partition>& part);
  // The target partition alone, or each partition of the disk that `which`
  // accepts, results joined by OR.
  template <typename Step, typename Which>
  bool eachPartition(Step step, Which which);

  Ref<CopySource> source_;
  Ref<Medium> target_;
  Ref<Disk> disk_;
  Ref<Partition> sourcePartition_;
  Ref<Partition> targetPartition_;
  ChsGeometry geometry_;
};

}  // namespace Orvane14
