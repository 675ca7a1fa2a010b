// The device registry: which host media stand for the program's drives and
// volumes, and under which names.
//
// VORTALY_DRIVES lists the drives (image files or block-device nodes, with
// options after '#'); without it the host's whole disks are the drives.
// VORTALY_VOLUMES gives letters to partitions, partition nodes and
// directories; without it every partition of every drive takes the next
// letter from C. The layer reads the partition tables itself.
//
// The registry is built once per process, on the first use of a registry
// name, and rebuilt by reload() (after the environment changed, or an update
// request). A snapshot stays valid while it is held.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blockdev/device_identity.h"
#include "platform/blockdev/host_blockdev.h"
#include "platform/blockdev/partition_table.h"

namespace Orvane14 {

struct RegistryDrive {
  u32 number = 0;
  std::string path;              // as listed, or /dev/<name> for a host disk
  MediumOptions options;
  bool usable = false;           // opened when the registry was built, options valid
  std::string problem;           // why not, when not
  bool blockDevice = false;
  std::string sysName;           // kernel name of a block device ("sdb"), else empty
  std::string sysDir;            // its sysfs folder
  bool removable = false;
  u32 blockSize = 0;
  u64 blockCount = 0;
  std::vector<PartitionEntry> partitions;  // table order
};

struct RegistryVolume {
  u32 letter = 0;                // 0 = A
  s32 drive = -1;                // the registry drive it lies on, -1 when none
  u32 partition = 0;             // 1-based index in the drive's table order; 0 when none
  u64 start = 0;                 // first block on the drive (or of the node)
  u64 length = 0;                // blocks; 0 for a directory of the host
  u32 blockSize = 0;             // of the drive (or the node); 0 without sectors
  u8 type = 0;                   // partition type byte, 0 when unknown
  std::string node;              // the partition's block-device node, when there is one
  dev_t mountDev = 0;            // the device the host would mount it from (0: none known)
  std::string root;              // file-system root: its mount point, or the directory given
  bool mounted = false;          // root is where the host has the partition mounted
  bool namedByDirectory = false; // the letter was given as a directory: its place is that directory

  bool hasSectors() const noexcept { return length != 0; }
};

// Where a named device's bytes are on the host.
struct HostLocation {
  std::string path;              // file or block-device node to open
  u64 offset = 0;                // bytes from its start
  u64 length = 0;                // bytes
  u32 blockSize = 0;
};

class DeviceRegistry {
 public:
  // The current registry; built on first use.
  static std::shared_ptr<const DeviceRegistry> current();
  // Reads the environment and the host again; devices already open keep
  // what they were opened on.
  static void reload();

  // A device by its registry name (see DeviceNames), null when the name is
  // not in the registry or its medium cannot be opened. Names of the other
  // road answer null. No host I/O for a name the registry does not hold.
  static Ref<BlockDev> open(const Ref<String>& name);

  // Another layer's devices by name prefix ("VSS" shadow copies): create
  // asks them first. The prefix is matched case-insensitively.
  using Provider = Ref<BlockDev> (*)(const Ref<String>& name);
  static void addProvider(const char* prefix, Provider provider);

  // The host path and byte range of a named device (resize2fs, snapshots);
  // false for an unknown name or a volume without sectors.
  static bool locate(const Ref<String>& name, HostLocation* out);

  // The sectors that `length` bytes from `offset` of a named device stand
  // for on the host (see device_identity.h), whichever name, link or loop
  // device reaches them; false where locate() is.
  static bool identify(const Ref<String>& name, u64 offset, u64 length, DeviceIdentity* out);

  // Where the host has a file system mounted that lies in a named device's
  // byte range: the node itself, a kernel partition of it, or a loop device
  // over the image (whole, a partition of it, or one of its partitions);
  // the first such mount point, read afresh, or "" when there is none.
  static std::string mountPoint(const Ref<String>& name);

  u32 driveCount() const noexcept { return static_cast<u32>(drives_.size()); }
  const RegistryDrive* drive(u32 n) const noexcept { return n < drives_.size() ? &drives_[n] : nullptr; }
  std::string drivePath(u32 n) const { return n < drives_.size() ? drives_[n].path : std::string(); }
  const std::vector<RegistryDrive>& drives() const noexcept { return drives_; }
  // In letter order.
  const std::vector<RegistryVolume>& volumes() const noexcept { return volumes_; }
  const RegistryVolume* volume(u32 letter) const noexcept;

  // Builds a registry from the environment and the host (what current()
  // and reload() use).
  static std::shared_ptr<const DeviceRegistry> build();

 private:
  std::vector<RegistryDrive> drives_;
  std::vector<RegistryVolume> volumes_;
};

}  // namespace Orvane14
