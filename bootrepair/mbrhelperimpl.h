// The working object of one boot-repair run and the geometry it writes.
#pragma once

#include "bootrepair/mbrhelper.h"
#include "engine/partition/disk.h"

namespace Orvane14 {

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
