// What the copy worker's source files share among themselves; nothing
// outside the worker includes it.
#pragma once

#include "platform/core/types.h"
#include "platform/text/stdio.h"

namespace Orvane14::copyworker {

// The start of a medium that is its whole device.
inline constexpr u64 kWholeDevice = ~0ull;

// Where the worker's trace lines go.
inline Ref<CharPrinter> out() { return StdIO::stdOutPrinter(); }

}  // namespace Orvane14::copyworker
