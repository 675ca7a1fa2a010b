// Started programs. The platform starts its own driver programs and the
// external tools the engine calls by a program name; on this host each
// known name maps onto what stands for it here.
//
//   "resize2fs.exe" (device name, size in sectors, "offset=" start sector):
//       the host's resize2fs over the byte range of the named registry
//       device, its progress followed by the connection "Resize2FSProgress"
//       (con.h).
//   "resize2fs.exe" (device name, "-P", "offset=" start sector): the tool's
//       estimated minimum size of that volume, read-only; it prints
//       "Estimated minimum size of the filesystem: N" (file-system blocks).
//   "e2fsck.exe" (device name, "offset=" start sector): e2fsck -f -p over
//       that volume in place.
//   "plat*.exe", "plat*.srv" (the boot system's drivers): answered as
//       started; nothing runs.
#pragma once

#include <string>
#include <vector>

#include "platform/core/string.h"

namespace Orvane14 {

class Binary {
 public:
  // Starts `program` with `argc` arguments. Answers the call's value: an id
  // of the started program (non-zero), 1 for a driver program that is only
  // answered, 0 when nothing was started (unknown name, bad arguments, a
  // device that is not in the registry, a program the host lacks). The
  // reason for a 0 goes to the debug channel.
  static u32 create(const Ref<String>& program, u32 flags = 0, const Ref<String>* args = nullptr,
                    u32 argc = 0);

  // Waits until the program started as `id` has ended and gives its exit
  // status (a program ended by a signal answers 128 + the signal) and, when
  // `output` is given, the last lines it wrote (standard output and error,
  // at most a few KiB, progress bars left out). False for an id that names
  // no program started by this process, or one whose status was already
  // collected.
  static bool wait(u32 id, s32* exitStatus, Ref<String>* output = nullptr);

  // The driver programs answered as started so far, in order.
  static std::vector<std::string> startedDrivers();
};

}  // namespace Orvane14
