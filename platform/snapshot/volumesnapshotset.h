// Frozen copies of volumes, read through "VSS" devices (see
// W32BlockDevAdmin2::mount).
//
// A volume of a drive that is an image file gets a copy of its bytes: a
// reflink (FICLONERANGE) where the host file system shares blocks, or with
// VORTALY_SNAPSHOT=copy a plain copy. A volume the host has mounted is
// frozen (FIFREEZE) only while its bytes are copied; one that cannot be
// frozen gets no copy. Anything else (block-device drives, directories)
// gets none: create answers null and the caller falls back to locking.
#pragma once

#include <string>
#include <vector>

#include "platform/core/containers.h"
#include "platform/core/string.h"

namespace Orvane14 {

// What went wrong while a set was made; the last reason is kept.
class SnapshotErrors : public virtual Object {
 public:
  static Ref<SnapshotErrors> create();
  Ref<String> last() const { return last_ ? last_ : String::create(); }
  void set(const std::string& reason) { last_ = String::create(reason); }

 private:
  SnapshotErrors() = default;
  Ref<String> last_;
};

class VolumeSnapshotSet : public virtual Object {
 public:
  // One copy per volume path ("C:\", the letter in either case); null when
  // any of them cannot be made (the reason goes into `errors` when given).
  static Ref<VolumeSnapshotSet> create(const Ref<TList<Ref<String>>>& volumePaths, const Ref<Object>& errors);
  ~VolumeSnapshotSet() override;

  // The shadow-copy path of a volume path of the set, or null.
  Ref<String> shadowPath(const Ref<String>& volumePath) const;

  // Whether `path` is a shadow copy of a live set, and its block size.
  static bool lookup(const std::string& path, u32* blockSize);

 private:
  VolumeSnapshotSet() = default;
  struct Copy {
    u32 letter = 0;
    std::string path;
    u32 blockSize = 0;
  };
  std::string dir_;
  std::vector<Copy> copies_;
};

}  // namespace Orvane14
