// The stand-in for the ext engine's resize. Kept in a file of its own so
// that the compiler never inlines it into its caller: the linker must be
// free to take the ext engine's definition instead.
#include "engine/clone/postprocess_ext.h"

#include "engine/enginelog.h"

namespace Orvane14 {

[[gnu::weak]] bool resizeExtVolume(const Ref<FileSystem>&, u64, u32*, u32*, const Ref<String>&, u64) {
  elog(kLogError)->print("ext volumes cannot be resized: the ext engine is not part of this build").endl();
  return false;
}

}  // namespace Orvane14
