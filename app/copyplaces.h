// Where a copy reads and writes on the host, and the checks on those
// places that every caller of the copy worker meets before the first byte
// is written: no target is the source, lies in it or holds it; no two
// targets share sectors; no image place lies in the source of an image or
// in a target of a restore; no image place on a partition is mounted by
// the host; and a source drive with a GUID partition table
// is copied only sector for sector onto drives of exactly its size.
//
// The places are compared by the sectors they stand for (DeviceIdentity),
// so that two names of one medium (a path and a link to it, an image and a
// loop device over it, a disk and a partition node of it) meet.
#pragma once

#include <vector>

#include "app/drive.h"
#include "platform/blockdev/device_identity.h"

namespace Orvane14 {

enum class PlaceRefusal : u8 {
  kNone,
  kTargetHoldsSource,   // a target is the source, lies in it or holds it
  kTargetsOverlap,      // two targets share sectors
  kGuidPartitionTable,  // the copy would break the source's GUID partition table
  kImagePlaceMounted,   // an image place on a partition that the host has mounted
};

// The text of the catalogue that says why (0 for kNone).
u32 placeRefusalText(PlaceRefusal why) noexcept;

struct CopyPlaces {
  u32 sourceKind = 0;                // copy kinds: 1 drive, 2 partition or volume, 3 image
  u32 targetKind = 0;
  Ref<Drive> source;                 // the drive, volume or image place as resolved
  s32 sourcePartition = -1;          // a partition of `source` (kind 2), -1 the whole
  std::vector<Ref<Drive>> targets;   // null for a target that was not found
  std::vector<s32> targetPartitions;  // per target (kind 2), -1 the whole
  // How the copy moves the source's sectors: only the used ones; volumes
  // moved, resized or defragmented; the space between partitions too.
  bool usedOnly = true;
  bool rearranged = false;
  bool betweenPartitions = false;
};

// The first check that refuses the copy, kNone when none does. Places the
// host cannot identify are not compared (nothing is known to meet them).
PlaceRefusal checkCopyPlaces(const CopyPlaces& places);

// The sectors a drive, a partition of one or a volume stands for on the
// host, whatever names it; false when the host cannot say.
bool identityOf(const Ref<BlockDev>& device, DeviceIdentity* out);

// An image place that its letter names as a partition (by its number or
// its node), not as a folder of the host: its images are reached through
// the program's own file-system drivers over the partition's sectors.
bool isPartitionPlace(const Ref<Drive>& place);

// Block 0 of the drive holds a protective MBR: the disk has a GUID
// partition table, which no part of a copy but its raw sectors keeps.
bool holdsGuidPartitionTable(const Ref<Drive>& drive);

}  // namespace Orvane14
