// How post-processing reaches the ext engine's resize, which runs the
// external resize tool over the medium's device by name rather than
// resizing through the FileSystem interface.
#pragma once

#include "engine/fs/filesystem.h"

namespace Orvane14 {

// Resizes the ext2/3/4 volume `fs` to `newSize` sectors with the external
// tool, over the device named `deviceName`, the volume starting `offset`
// sectors into it; keeps *done out of *total current while it runs. The ext
// engine defines it; until it is part of the library the stand-in in
// postprocess_ext.cpp logs that and answers false.
bool resizeExtVolume(const Ref<FileSystem>& fs, u64 newSize, u32* done, u32* total,
                     const Ref<String>& deviceName, u64 offset);

}  // namespace Orvane14
