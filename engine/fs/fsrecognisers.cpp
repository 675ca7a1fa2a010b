// Stand-ins for the file-system engines that are not part of the library
// yet. Kept apart from probe.cpp so that the compiler never inlines them
// into their callers: the linker must be free to take an engine's own
// definitions instead.
#include "engine/fs/fsrecognisers.h"

namespace Orvane14 {

[[gnu::weak]] bool fatBootSectorCheck(const u8*, u32, FileSystemInfo*) { return false; }
[[gnu::weak]] Ref<FileSystem> openFatForProbe(Ref<BlockDev>) { return nullptr; }

[[gnu::weak]] bool ntfsBootSectorCheck(const u8*, u32, FileSystemInfo*) { return false; }
[[gnu::weak]] Ref<FileSystem> openNtfsForProbe(Ref<BlockDev>) { return nullptr; }

[[gnu::weak]] bool checkExtSuperblock(const u8*, u32, FileSystemInfo*) { return false; }
[[gnu::weak]] Ref<FileSystem> openExtForProbe(Ref<BlockDev>) { return nullptr; }

}  // namespace Orvane14
