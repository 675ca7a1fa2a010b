// The geometries boot repair may write for a target: the drive's own
// (Normal) geometry from its identify words, and the Large, LBA and User
// entries translated from it.
#pragma once

#include "bootrepair/mbrhelper.h"
#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

// Fills geometry entries 1 (Large), 2 (LBA) and 3 (User, as LBA) from
// entry 0; entry 0, the mode and every other field stay as they are.
void translateGeometry(MbrHelperOptions& opts);

// Entry 0 from the drive's identify words (cylinders, heads, sectors per
// track), 1 / 255 / 63 when it answers none or a zero, then the other
// entries as translateGeometry makes them.
void driveGeometry(const Ref<BlockDev>& drive, MbrHelperOptions& opts);

}  // namespace Orvane14
