// What the Linux host tells about its block devices and mounts: /sys/block,
// /sys/dev/block, /proc/self/mountinfo, /proc/swaps and the loop devices.
// Every file read here is small and read with a limit.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

namespace Orvane14::HostProbe {

// A whole small file (at most `limit` bytes); empty when it cannot be read.
std::string readSmallFile(const std::string& path, size_t limit = 4096);
// The same with blanks, tabs and line ends cut from both ends.
std::string readTrimmed(const std::string& path);
std::string trim(std::string_view s);
std::string baseName(std::string_view path);
// The canonical path, or the path itself when it cannot be resolved.
std::string realPath(const std::string& path);

struct MountEntry {
  u32 major = 0;
  u32 minor = 0;
  std::string root;        // the directory of the file system mounted there
  std::string mountPoint;  // octal escapes (\040 for a blank) undone
  std::string fsType;
  std::string source;
};
std::vector<MountEntry> parseMountInfo(std::string_view text);
std::vector<MountEntry> readMountInfo();
// The first mount point of the whole file system on (major, minor), or "".
std::string mountPointOf(const std::vector<MountEntry>& mounts, dev_t dev);
// The entry whose mount point holds `dir` (the longest prefix), or null.
const MountEntry* mountHolding(const std::vector<MountEntry>& mounts, const std::string& dir);

// The host kernel's whole disks that a user would clone: sd*, nvme*n*, vd*,
// xvd*, hd*, mmcblk* (not their boot and RPMB areas), with a size other
// than 0, in the kernel's name order (sdz before sdaa).
bool isHostDiskName(std::string_view name);
std::vector<std::string> hostDisks();

struct SysBlock {
  std::string dir;        // the device's folder under /sys/devices
  std::string name;       // kernel name: "sdb", "sdb1", "loop0p2"
  dev_t dev = 0;
  bool partition = false;
  dev_t disk = 0;         // the whole disk (dev itself for a disk)
  u64 start512 = 0;       // partition start on the disk, 512-byte units
  u64 size512 = 0;
};
// The sysfs view of a block device number.
bool sysBlockOf(dev_t dev, SysBlock* out);
// The partitions of a whole disk's sysfs folder.
std::vector<SysBlock> sysPartitions(const std::string& diskDir);
// True when something stacks on the device (md, dm, bcache ...).
bool hasHolders(const std::string& sysDir);

std::vector<dev_t> swapDevices();

struct LoopBinding {
  std::string name;       // "loop3"
  dev_t dev = 0;
  std::string sysDir;
  std::string backingFile;
  u64 offset = 0;         // bytes
  u64 sizeLimit = 0;      // bytes; 0: to the end of the file
};
std::vector<LoopBinding> loopBindings();

// Whether (major, minor) is mounted or used as swap.
bool inUseOnHost(dev_t dev, const std::vector<MountEntry>& mounts, const std::vector<dev_t>& swaps);

}  // namespace Orvane14::HostProbe
