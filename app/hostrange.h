// Where the bytes of a program device live on the host: one file or disk
// node and a byte range of it. Two names of one medium (a drive and a
// volume on it, two letters of one partition) come out as overlapping
// ranges of one host object.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/blockdev/blockdev.h"
#include "platform/core/types.h"

namespace Orvane14 {

struct HostRange {
  dev_t device = 0;   // the file's file system, or the node's device number
  ino_t inode = 0;    // the file; 0 for a device node
  u64 offset = 0;     // bytes
  u64 length = 0;     // bytes
  bool overlaps(const HostRange& o) const noexcept {
    return device == o.device && inode == o.inode && offset < o.offset + o.length && o.offset < offset + length;
  }
  bool contains(const HostRange& o) const noexcept {
    return device == o.device && inode == o.inode && offset <= o.offset && o.offset + o.length <= offset + length;
  }
};

// The range of a Drive, a partition of one, or a range device over one;
// false for anything else or when the host cannot say.
bool hostRangeOf(const Ref<BlockDev>& device, HostRange* out);

// A directory of the host as a place for images: `self` is the directory
// itself (two names of one directory meet there), `medium` the bytes its
// file system lives on, when the host can say (a disk, a partition of one,
// or the range of an image file behind a loop device). False when the
// directory cannot be looked at.
bool hostRangesOfDirectory(const std::string& directory, HostRange* self, HostRange* medium, bool* mediumKnown);

}  // namespace Orvane14
