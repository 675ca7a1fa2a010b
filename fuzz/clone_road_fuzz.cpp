// The copy road: the clone task run to its end (planning, the copy of the
// used areas, post-processing) from a mutated FAT, NTFS or ext volume onto
// a bounded target that stops the run (abort) on any write past its end,
// and for a volume onto a volume, on any write outside the target
// partition and the table's sector. The source is a drive with the volume
// as its one partition, copied whole or as that partition; onto a target of
// its size or larger as planned, or through an area list that fitting has
// shrunk onto a smaller one. Every sector is never copied: only what the
// file system uses.
//
// The input lists the volume's sectors that are not zero as (u16 sector,
// 512 bytes) pairs; the bytes after the last whole pair (on no sector)
// choose the road: bit 0 a volume onto a volume (else a drive onto a
// drive), bit 1 a shrinking area list, bits 2 to 4 the target's size in
// eighths of the source's beyond a half, bit 5 verification, bit 6
// defragmenting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/clone/copytask.h"
#include "engine/clone/multisparsatask.h"
#include "engine/enginelog.h"
#include "engine/fs/areainfo.h"
#include "engine/fs/arealist.h"
#include "platform/core/le.h"
#include "fuzz/fuzz_devices.h"
#include "fuzz/fuzz_workdir.h"
#include "platform/blockdev/mem_blockdev.h"
#include "platform/core/sys.h"
#include "platform/core/thread.h"

using namespace Orvane14;

namespace {

constexpr u32 kBlock = 512;
constexpr u64 kStart = 63;        // the partition's first sector
constexpr u64 kVolume = 8192;     // the partition's sectors: 4 MiB
constexpr u32 kWaitMs = 15000;    // a run that takes longer is a hang

class Done : public CompletionListener {
 public:
  void copyFinished(Ref<CopyTask>) override { sem->post(); }
  Ref<Sem> sem = Sem::create(0);
};

// The partition type a system would give the volume in `boot`.
u8 typeOf(const u8* boot) {
  if (std::memcmp(boot + 3, "NTFS", 4) == 0) return 0x07;
  if (std::memcmp(boot + 82, "FAT32", 5) == 0) return 0x0C;
  if (std::memcmp(boot + 54, "FAT", 3) == 0) return 0x06;
  return 0x83;
}

// One primary entry in the table of a drive's first sector.
void putTable(u8* sector, u8 type, u64 start, u64 sectors) {
  std::memset(sector, 0, kBlock);
  u8* entry = sector + 446;
  entry[0] = 0x80;
  entry[4] = type;
  le::put32(entry + 8, static_cast<u32>(start));
  le::put32(entry + 12, static_cast<u32>(sectors));
  le::put32(sector + 440, 0x1F2E3D4C);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

}  // namespace

// The task's log is written where it runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzing::enterWorkDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ref<MemBlockDev> source = MemBlockDev::create(kBlock, kStart + kVolume);
  u8* bytes = source->bytes();
  std::memset(bytes, 0, source->byteCount());
  for (size_t pos = 0; pos + 2 + kBlock <= size; pos += 2 + kBlock) {
    const u64 sector = (data[pos] | (u64{data[pos + 1]} << 8)) % kVolume;
    std::memcpy(bytes + (kStart + sector) * kBlock, data + pos + 2, kBlock);
  }
  const size_t tail = size % (2 + kBlock);
  const u8 road = tail > 0 ? data[size - tail] : 0;
  const bool volumeRoad = road & 1, shrink = road & 2, verify = road & 0x20, defrag = road & 0x40;
  putTable(bytes, typeOf(bytes + kStart * kBlock), kStart, kVolume);

  // The target: a half to the source's size and three eighths more.
  const u64 sourceBlocks = kStart + kVolume;
  const u64 targetBlocks = sourceBlocks / 2 + sourceBlocks * ((road >> 2) & 7) / 8;
  Ref<fuzzing::SparseDev> target = fuzzing::SparseDev::create(targetBlocks, kBlock);
  target->strict = true;
  Ref<Medium> from, to;
  if (volumeRoad) {
    std::vector<u8> table(kBlock);
    putTable(table.data(), typeOf(bytes + kStart * kBlock), kStart, targetBlocks - kStart);
    target->blocks[0] = table;
    target->writable = {{0, 0}, {kStart, targetBlocks - 1}};
    from = Medium::create(Ref<BlockDev>(source.get()), kStart, String::create("src"));
    to = Medium::create(target, kStart, String::create("dst"));
  } else {
    from = Medium::create(Ref<BlockDev>(source.get()), kAllOnes64, String::create("src"));
    to = Medium::create(target, kAllOnes64, String::create("dst"));
  }
  if (!from || !from->device() || !to || !to->device()) return 0;

  Ref<TList<AreaInfo>> areas;
  if (shrink) {
    areas = MultiSparsaTask::analyzeAreas(from);
    if (!areas || !AreaInfoList::fitToTargets(areas, {to->device()->blockCount()}, 64)) return 0;
  }
  Ref<TList<Ref<Medium>>> targets = TList<Ref<Medium>>::create();
  targets->append(to);
  Ref<CopyTask> task = MultiSparsaTask::create(from, targets, 0x10000, false, verify, true, areas, false, false, 0, 0,
                                               defrag);
  EngineLog::instance()->setLevel(0);
  Ref<MultiSparsaTaskImpl> impl = refCast<MultiSparsaTaskImpl>(task);
  if (!impl) return 0;
  Ref<Done> done(new Done());
  impl->setCompletionListener(done);
  task->start();
  if (!done->sem->wait(kWaitMs)) std::abort();
  // The listener is told just before the worker's last steps.
  for (u32 i = 0; i < 1000 && !task->isFinished(); ++i) Thd::sleep(1);
  return 0;
}
