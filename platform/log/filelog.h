// Size-limited log files.
#pragma once

#include "platform/core/string.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

struct FileLog {
  // A stream into the file `name` (relative names resolve in the current
  // directory) that never grows past `limit` bytes: what would pass the
  // limit is dropped. With `append` the file keeps what it holds, otherwise
  // it starts empty. A file that cannot be opened gives a stream that
  // discards everything, never null.
  static Ref<OutStrm> out(const Ref<String>& name, bool append, u32 limit);
};

}  // namespace Orvane14
