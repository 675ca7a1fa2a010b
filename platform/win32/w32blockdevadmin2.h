// The host's volume administration as the Windows road knows it: restart
// (which rebuilds the device registry), the volume extents of a named
// device, and the mounting of shadow copies under "VSS" names.
#pragma once

#include "platform/core/containers.h"
#include "platform/core/string.h"

namespace Orvane14 {

// A run of blocks of the drive a volume lies on.
struct VolumeExtent {
  u64 start = 0;   // first block on the drive
  u64 length = 0;  // blocks
};

class W32BlockDevAdmin2 : public virtual Object {
 public:
  static Ref<W32BlockDevAdmin2> create();

  // Both rebuild the registry from the environment and the host.
  bool start();
  bool stop();
  // Serves `name` (which starts with "VSS") as a read-only device over the
  // shadow copy at `shadowPath`; only the paths of a live VolumeSnapshotSet
  // are accepted. The name answers until the set is released.
  bool mount(const Ref<String>& shadowPath, const Ref<String>& name);
  // The extents of a volume on its drive, in the drive's blocks; empty for
  // a drive, an unknown name, or a volume without sectors or on no listed
  // drive.
  Ref<TVector<VolumeExtent>> location(const Ref<String>& name);

 private:
  W32BlockDevAdmin2() = default;
};

}  // namespace Orvane14
