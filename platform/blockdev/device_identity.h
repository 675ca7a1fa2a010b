// One identity of a device, whatever names it: the sectors it stands for.
//
// A path names a drive or volume; many paths name the same bytes (a hard
// link or a symbolic link to an image, a loop device over it or over a part
// of it, a kernel partition and its disk, a mapped device over disks). Each
// is followed down to the objects that hold its bytes, the backing objects:
// an image file (its file system and inode) or a whole disk that nothing
// lies under (its device number). A device is then one or more byte ranges
// of backing objects, and two devices meet where their ranges do.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/core/types.h"

namespace Orvane14 {

// A byte range of one backing object.
struct DeviceExtent {
  dev_t device = 0;   // the file's file system, or the whole disk's device number
  ino_t inode = 0;    // the file; 0 for a disk
  u64 offset = 0;     // bytes from the object's start
  u64 length = 0;     // bytes

  bool sameObject(const DeviceExtent& o) const noexcept { return device == o.device && inode == o.inode; }
};

// How extent `a` stands to extent `b`.
enum class ExtentRelation {
  Apart,    // no byte in common (also: other objects, or an empty range)
  Same,     // the same bytes
  Inside,   // a lies in b
  Holds,    // a holds b
  Overlap,  // some bytes in common, neither holds the other
};

// Pure: decided on the byte ranges alone, without wrapping for ranges that
// reach the end of the 64-bit space.
ExtentRelation relateExtents(const DeviceExtent& a, const DeviceExtent& b) noexcept;

struct DeviceIdentity {
  std::vector<DeviceExtent> extents;
  // Whether some byte of this device is also one of `o`.
  bool sharesSectors(const DeviceIdentity& o) const noexcept;
};

// The identity of `length` bytes from `offset` of a host path (a regular
// file or a block-device node, followed through symbolic links). A kernel
// partition is its disk from the partition's start; a loop device is its
// backing file from its offset (within its size limit); a mapped or md
// device stands for the whole of every device it lists under `slaves`
// (which part of them it uses is not known here, so it is taken to use all
// of them). False when the path cannot be looked at.
bool identifyHostPath(const std::string& path, u64 offset, u64 length, DeviceIdentity* out);
// The same for a block device by its number (the device a file system is
// mounted from).
void identifyBlockDevice(dev_t dev, u64 offset, u64 length, DeviceIdentity* out);

}  // namespace Orvane14
