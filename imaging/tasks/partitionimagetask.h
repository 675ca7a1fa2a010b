// The image task of a drive or of one volume: lists the source's areas
// (boot area, extended boot records, partitions, gaps, trailing sectors)
// with a file system and the ranges to store for each, leaves the swap and
// hibernation files out of the partitions, recognises a small NTFS boot
// partition imaged alone, writes every area to every target through the
// write plan and verifies the streams when asked.
#pragma once

#include <vector>

#include "engine/io/medium.h"
#include "engine/partition/disk.h"
#include "imaging/places/imagestore.h"
#include "imaging/tasks/backupsettings.h"
#include "imaging/tasks/imagecopytask.h"
#include "imaging/tasks/imagewriteplan.h"

namespace Orvane14 {

class PartitionImageTask : public ImageCopyTaskBase {
 public:
  // Null for a missing source, device, buffer, target list or settings.
  static Ref<PartitionImageTask> create(Ref<Medium> source, Ref<PMem> transferBuffer,
                                        Ref<TList<Ref<ImageStore>>> targets, Ref<BackupSettings> settings);

  bool verifyEnabled() override { return settings_->getVerify(); }
  u32 chunkBytes() override { return settings_->getCacheSize(); }
  u32 run() override;

  // The area list of the last run, in writing order.
  const std::vector<ImageArea>& areas() const noexcept { return areas_; }
  u64 bootPartitionStart() const noexcept { return bootPartitionStart_; }

 protected:
  // Drops the source device's transfer memory, the device and the targets.
  void releaseAfterAbort() override;

 private:
  PartitionImageTask(Ref<Medium> source, Ref<PMem> transferBuffer, Ref<TList<Ref<ImageStore>>> targets,
                     Ref<BackupSettings> settings);
  void buildAreas();
  // Leaves the swap and hibernation files out and tests for the boot
  // partition; `s` is the partition's start on the drive.
  void adjustPartition(ImageArea& area, const Ref<BlockDev>& volume, u64 s, bool bootCandidate);
  void addRaw(u64 first, Ref<BlockDev> window, u32 type);
  void release();

  std::vector<ImageArea> areas_;
  Ref<Medium> source_;
  Ref<BlockDev> sourceDevice_;
  Ref<BlockDev> analysisDevice_;  // sourceDevice_, failing every read once cancelled
  Ref<Disk> disk_;
  Ref<Partition> sourcePartition_;
  Ref<TList<Ref<ImageStore>>> targets_;
  Ref<BackupSettings> settings_;
  Ref<PMem> transferBuffer_;
  u64 volumeOffset_;
  u64 bootPartitionStart_ = kAllOnes64;
};

}  // namespace Orvane14
