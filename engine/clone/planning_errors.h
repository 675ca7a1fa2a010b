// Error codes that the clone task reports through
// CopyTask::errorCode. Bit 31 set: the application reports them when the
// task has ended instead of offering to resume it.
#pragma once

#include "platform/core/types.h"

namespace Orvane14 {

// The task was refused before anything was written: the source and a target
// differ in block size, so no sector of the one can be placed on the other.
// The same value as the imaging tasks' set-up failure.
inline constexpr s32 kCloneErrorSetup = static_cast<s32>(0x80001004u);

// A partition of the source has no place in a target's new layout, so its
// data is not copied to that target (its sectors count as that target's
// write errors). Everything else is still copied.
inline constexpr s32 kCloneErrorPartitionNotPlaced = static_cast<s32>(0x80001005u);

// A pass could not run at all: no transfer memory could be had, the memory
// holds no whole block per part, or the transfer threads could not be
// started. Nothing of that pass was done; the task ends without it.
inline constexpr s32 kCloneErrorPassCannotRun = static_cast<s32>(0x80001006u);

}  // namespace Orvane14
