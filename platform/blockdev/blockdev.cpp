#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

Ref<String> BlockDev::na() { return String::create("N/A"); }

Ref<BlockDev> BlockDev::create(const Ref<String>&) { return nullptr; }

}  // namespace Orvane14
