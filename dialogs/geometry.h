// The translated drive geometries that boot repair may write: from the
// drive's own (Normal) geometry, the Large, LBA and User entries.
#pragma once

#include "bootrepair/mbrhelper.h"

namespace Orvane14 {

// Fills geometry entries 1 (Large), 2 (LBA) and 3 (User, as LBA) from
// entry 0; entry 0, the mode and every other field stay as they are.
void translateGeometry(MbrHelperOptions& opts);

}  // namespace Orvane14
