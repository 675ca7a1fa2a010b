// Helpers of the NTFS clone tests: a completion listener, a used-areas
// clone through the clone task, and memory disks with one partition.
#pragma once

#include <cstring>

#include "engine/clone/multisparsatask.h"
#include "engine/clone/tests/clonetask_testutil.h"
#include "platform/core/le.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/thread.h"

namespace ntfstest {

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;

inline constexpr u32 kLongWaitMs = 60000;

using tasktest::Done;

inline bool runToEnd(const Ref<CopyTask>& task) { return tasktest::runToEnd(task, kLongWaitMs); }

// Only the used areas (skipUnused false), verified, no alignment;
// defragmenting when asked.
inline Ref<CopyTask> usedAreasClone(Ref<Medium> source, Ref<Medium> target, Ref<TList<AreaInfo>> areas = nullptr,
                                    bool defrag = false) {
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(std::move(target));
  return MultiSparsaTask::create(std::move(source), targets, 0x80000, false, true, true, areas, false, false, 0, 0,
                                 defrag);
}

// A memory disk whose one partition (type 7) starts at `start` and holds
// `sectors` sectors: a writable volume medium must name a partition of its
// device's table. The partition's sectors are filled with `fill`.
inline Ref<MemBlockDev> diskWithPartition(u32 blockSize, u64 start, u64 sectors, u8 fill) {
  Ref<MemBlockDev> disk = MemBlockDev::create(blockSize, start + sectors);
  if (!disk) return nullptr;
  std::memset(disk->bytes() + start * blockSize, fill, sectors * blockSize);
  u8* entry = disk->bytes() + 446;
  entry[4] = 0x07;
  le::put32(entry + 8, static_cast<u32>(start));
  le::put32(entry + 12, static_cast<u32>(sectors));
  disk->bytes()[510] = 0x55;
  disk->bytes()[511] = 0xAA;
  return disk;
}

// The partition's sectors as a device of their own.
inline Ref<MemBlockDev> partitionOf(const Ref<MemBlockDev>& disk, u64 start, u64 sectors) {
  const u32 bs = disk->blockSize();
  Ref<MemBlockDev> part = MemBlockDev::create(bs, sectors);
  if (part) std::memcpy(part->bytes(), disk->bytes() + start * bs, sectors * bs);
  return part;
}

}  // namespace ntfstest
