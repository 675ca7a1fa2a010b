// The NTFS library's entry point: mounts the NTFS volume on a block device.
#pragma once

#include <string>

#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

class NtDevice;
class NtVolume;

class NTFileSystem : public virtual Object {
 public:
  // Null when the device holds no usable NTFS volume, and when a writable
  // mount is asked of a volume that another system left with work pending
  // (dirty flag set, a $LogFile that still holds transactions, or a
  // hibernated Windows): its
  // replay would undo what we write. Such a volume still mounts read-only.
  // A read-only mount never writes to the device.
  static Ref<NTFileSystem> create(Ref<BlockDev> device, bool writable);
  ~NTFileSystem() override;

  bool isValid();
  bool isDirty();
  bool writable() const noexcept;
  std::string label();
  u64 usedClusters();
  // Writes every changed record and the cluster bitmap; false when any
  // write failed.
  bool flush();
  NtVolume* volume() const noexcept { return volume_.get(); }

 private:
  explicit NTFileSystem(Ref<NtDevice> device);
  void mount();
  Ref<NtDevice> device_;
  bool mounted_ = false;
  Ref<NtVolume> volume_;
};

}  // namespace Orvane14
