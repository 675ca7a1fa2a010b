// What a copy reads from, with its area analysis: a device or volume
// (CopySourceDevice) or an image (CopySourceImage). Both keep the partition
// table of their first sector.
#pragma once

#include <vector>

#include "engine/fs/areainfo.h"
#include "engine/io/medium.h"
#include "engine/partition/mbr.h"
#include "platform/core/containers.h"

namespace Orvane14 {

class CopySourceDevice;
class Disk;

// The partition table of a medium about to be copied, read through
// `device`, the medium as openMediumDevice opened it. Only a whole drive is
// scanned, and not when its block 0 is a file system's boot sector (a drive
// formatted without a table). Null for a volume: its block 0 is its own boot
// sector, whose boot code can hold bytes shaped like table entries and the
// 0x55AA signature, and taking those for partitions would copy only them.
Ref<Disk> sourcePartitionTable(const Ref<Medium>& medium, const Ref<BlockDev>& device);

class CopySourceImage;

enum CopySourceKind : u32 {
  kCopySourceDevice = 0,
  kCopySourceImage = 1,
};

class CopySource : public virtual Object {
 public:
  virtual u32 kind() = 0;
  // Null for an image source.
  virtual Ref<CopySourceDevice> asDevice() = 0;
  // Null for a device source.
  virtual Ref<CopySourceImage> asImage() = 0;
  // The first sector (of the whole drive, or of the image's disk stream)
  // ends in the boot signature; false when it could not be read.
  virtual bool hasMbr() = 0;
  // The u32 at byte 440 of that sector; 0 without a boot signature.
  virtual u32 diskSignature() = 0;
  virtual u32 blockSize() = 0;
  // The source's areas in ascending order of position; a new list each call.
  virtual Ref<TList<AreaInfo>> analyzeAreas() = 0;
  // Every primary and logical partition starts on a 1 KiB boundary.
  virtual bool isAligned() = 0;
  virtual bool canDefrag() = 0;
  // The start sectors of the primary and logical partitions.
  virtual u32 partitionStartCount() = 0;
  // 0 for an index out of range.
  virtual u64 partitionStart(u32 index) = 0;
};

// The operations that do not depend on the kind of source.
class CopySourceBase : public CopySource {
 public:
  u32 kind() override { return kind_; }
  Ref<CopySourceDevice> asDevice() override;
  Ref<CopySourceImage> asImage() override;
  bool hasMbr() override;
  u32 diskSignature() override;
  u32 blockSize() override { return blockSize_; }
  u32 partitionStartCount() override { return static_cast<u32>(partitionStarts_.size()); }
  u64 partitionStart(u32 index) override;

 protected:
  CopySourceBase(u32 kind, u32 blockSize) : kind_(kind), blockSize_(blockSize) {}

  u32 kind_;
  u32 blockSize_;
  std::vector<u64> partitionStarts_;
  // Built from the first sector; null when it could not be read.
  Ref<MbrTable> mbr_;
};

// A source that reads an image. Only its shape is here: opening images and
// their area analysis belong to the image store (imaging/tasks/copysourceimage.h),
// where the creation functions are defined too.
class CopySourceImage : public CopySourceBase {
 public:
  // The image `imageName` in the base folder (null: "Vortaly Images") of
  // the file system on the medium, or of a Windows drive (0 = A). Null
  // when the image cannot be opened.
  static Ref<CopySourceImage> create(Ref<Medium> medium, Ref<String> imageName);
  static Ref<CopySourceImage> create(u32 driveNumber, Ref<String> imageName);
  static Ref<CopySourceImage> create(Ref<Medium> medium, Ref<String> imageName, Ref<String> folder);
  static Ref<CopySourceImage> create(u32 driveNumber, Ref<String> imageName, Ref<String> folder);

  // Limits a later restore to one element (partition) of the image; -1 is
  // the whole image.
  virtual void setElement(s32 element) = 0;
  // Null for an image on a Windows drive.
  virtual Ref<Medium> medium() = 0;
  // All ones for an image on a medium.
  virtual u32 driveNumber() = 0;
  virtual Ref<String> imageName() = 0;
  virtual Ref<String> folder() = 0;
  // The chosen element, all ones for none.
  virtual u32 element() = 0;

  Ref<CopySourceImage> asImage() override { return Ref<CopySourceImage>(this); }

 protected:
  // Image areas are measured in 512-byte sectors.
  CopySourceImage() : CopySourceBase(kCopySourceImage, 512) {}
};

// A source that reads a drive or a volume through a Medium.
class CopySourceDevice : public CopySourceBase {
 public:
  // Null for a null medium or one without a device.
  static Ref<CopySourceDevice> create(Ref<Medium> medium);

  Ref<CopySourceDevice> asDevice() override { return Ref<CopySourceDevice>(this); }
  Ref<TList<AreaInfo>> analyzeAreas() override;
  bool isAligned() override;
  // A device can always be copied through a defragmenting provider.
  bool canDefrag() override { return true; }

  Ref<Medium> medium() const { return medium_; }

 private:
  CopySourceDevice(Ref<Medium> medium, u32 blockSize);
  void readFirstSector();
  void collectPartitionStarts();

  Ref<Medium> medium_;
};

}  // namespace Orvane14
