// A value of MountedDevices in the SYSTEM hive that names a volume of an
// MBR disk: 12 bytes, the disk's signature (u32 at 0) and the volume's
// offset on that disk in bytes (u64 at 4), little-endian. Other values
// (GPT volumes, other device kinds) have other lengths and are not ours.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

namespace Orvane14::mounted {

struct [[gnu::packed]] MbrVolumeValue {
  u8 diskSignature[4];
  u8 partitionOffset[8];
};
static_assert(sizeof(MbrVolumeValue) == 12);

inline constexpr u32 kDiskSignature = offsetof(MbrVolumeValue, diskSignature);
inline constexpr u32 kPartitionOffset = offsetof(MbrVolumeValue, partitionOffset);
inline constexpr u32 kValueBytes = sizeof(MbrVolumeValue);
static_assert(kDiskSignature == 0 && kPartitionOffset == 4);

}  // namespace Orvane14::mounted
