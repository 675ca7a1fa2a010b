#include "platform/stream/debug.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "platform/core/sys.h"

namespace Orvane14 {

Ref<OutStrm> Debug::out() {
  static Ref<OutStrm> channel = [] {
    const char* target = std::getenv("VORTALY_DEBUG");
    if (!target || !*target) return NullOutStrm::create();
    if (std::strcmp(target, "-") == 0) return FdOutStrm::create(2);
    int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return NullOutStrm::create();
    return FdOutStrm::create(fd);  // kept open for the life of the process
  }();
  return channel;
}

namespace {

// The channel is flushed (and so opened) at every end of the process, as
// standard output is.
[[maybe_unused]] const bool kFlushedAtEnd = Proc::addEndFlush([] {
  if (auto dbg = Debug::out()) dbg->flush();
});

}  // namespace

}  // namespace Orvane14
