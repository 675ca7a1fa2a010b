// The debug channel of the process, shared by every library.
#pragma once

#include "platform/stream/stream.h"

namespace Orvane14 {

struct Debug {
  // The debug channel: VORTALY_DEBUG names a file, or "-" for standard
  // error; without it everything written here is discarded.
  static Ref<OutStrm> out();
};

}  // namespace Orvane14
