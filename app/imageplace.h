// The file system of a place that holds images, as the image pages list
// it and as the directory operations of the browser change it: hosted, a
// volume's letter names a folder of the host (its Windows file system) or
// a partition (the program's own drivers over its sectors); on the boot
// system, a partition of a drive, through the program's own drivers.
#pragma once

#include "app/drive.h"
#include "imaging/places/imagedescriptor.h"

namespace Orvane14 {

// A partition index that names no partition (hosted places).
inline constexpr u32 kNoPartition = kAllOnes32;

// The enumerator of the place's images and directories; null when no file
// system is recognised there.
Ref<ImageEnumerator> placeEnumerator(const Ref<Drive>& drive, u32 partition);
// The place's own accessor, opened for writing; null when none can be had
// and for a partition that the host has mounted.
Ref<FileAccessorFactory> placeWriteAccessor(const Ref<Drive>& drive, u32 partition);
// `path` (a directory text of a place, names separated by "/" or "\")
// under `root`.
Ref<FileNameSet> pathUnder(Ref<FileNameSet> root, const Ref<String>& path);

}  // namespace Orvane14
