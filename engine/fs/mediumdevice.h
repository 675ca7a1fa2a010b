// How the engine opens a medium's device: the medium's offset is looked up
// in the device's partition table, so that a writable view never reaches
// past the partition it stands for.
#pragma once

#include "engine/io/medium.h"

namespace Orvane14 {

// The device through which the engine reads (or, with `writable`, writes)
// a medium: the whole device for volume offset all ones; for a volume
// offset at which a partition of the device's table starts, a view of
// exactly that partition (clipped to the device); for any other offset a
// read-only view from the offset to the end of the device, and no device
// at all when writing is asked for (an ERROR line says why). Null for a
// null medium or a medium without a device.
Ref<BlockDev> openMediumDevice(Ref<Medium> medium, bool writable);

}  // namespace Orvane14
