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

// What tells one partition of a disk from the others and finds its copy on
// another disk: its table entry (the slot of a primary entry, 4 and up
// along the chain for a logical one) and the volume it holds (the file
// system's kind and volume ID). Either may be unknown.
struct PartitionIdentity {
  static constexpr u32 kNoEntry = kAllOnes32;
  u64 start = 0;  // sectors
  u32 entry = kNoEntry;
  std::vector<u8> volume;  // empty: no volume ID recognised
  bool operator==(const PartitionIdentity&) const = default;
};

// The primary and logical partitions of `disk`, in its order; only read.
std::vector<PartitionIdentity> partitionIdentities(const Ref<Disk>& disk);

// The partitions of a copy's source: of a whole drive, as its table and
// volumes say; of an image, only their starts; none for a volume.
std::vector<PartitionIdentity> sourceIdentities(const Ref<CopySource>& source);

// Each target partition paired with the source partition it is the copy
// of: first by a volume that each side holds on one partition only, then
// by the same table entry where the two volumes do not differ. A source
// known by its starts alone (an image) is paired in step, and only when
// both sides have as many partitions; without any source partition (a
// volume source) each target start is paired with itself, so values naming
// the disk's own partitions still follow the new signature. A partition
// without its counterpart gets no pair: a wrong offset is worse than an old
// one. Pairs come in the order of the source starts, each pair once.
std::vector<OffsetPair> offsetPairs(const std::vector<PartitionIdentity>& source, u32 sourceBlockSize,
                                    const std::vector<PartitionIdentity>& target, u32 targetBlockSize);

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
  // Why the last step that failed could not do its work, for the user;
  // empty when it said nothing more than the log.
  const std::string& failure() const noexcept { return failure_; }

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
  std::string failure_;
};

}  // namespace Orvane14
