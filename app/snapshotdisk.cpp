/*
 * Reads a disk or a volume through shadow copies and wraps each such device in a Drive. For a
 * disk, createFrom chooses the volumes, requests their copies and turns each into a segment before
 * createOver builds the device. Both read and readDma end in readInto, which asks segmentFor for
 * one piece after another until the request is filled or a piece falls short. The DMA memory is
 * the one member replaced after construction, so it has its own mutex.
 */
#include "app/snapshotdisk.h"

#include <algorithm>

#include "app/kivhw.h"
#include "platform/text/stdio.h"
#include "platform/win32/w32blockdevadmin2.h"

namespace Orvane14 {

namespace {

// Answers "N/A" and 0 for everything: what a wrapper whose drive lost its
// device describes itself with.
class NoDevice : public BlockDev {
 public:
  u32 blockSize() override { return 0; }
  u64 blockCount() override { return 0; }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 read(u64, u32, void*) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  u32 write(u64, u32, const void*) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return false; }
};

Ref<BlockDev> deviceOf(const Ref<Drive>& d) {
  Ref<BlockDev> dev = d ? d->device() : nullptr;
  if (dev) return dev;
  static Ref<BlockDev> none(new NoDevice());
  return none;
}

}  // namespace

Ref<SnapshotSegment> SnapshotSegment::create(Ref<BlockDev> shadow, u64 start, u64 count) {
  return Ref<SnapshotSegment>(new SnapshotSegment(std::move(shadow), start, count));
}

// ---- SnapshotDisk ----

SnapshotDisk::SnapshotDisk(Ref<Drive> disk) : disk_(std::move(disk)) {}

Ref<BlockDev> SnapshotDisk::diskDevice() { return deviceOf(disk_); }

// Segments may come in any order, since segmentFor scans the list; where two overlap, the first
// listed serves the block.
Ref<SnapshotDisk> SnapshotDisk::createOver(const Ref<Drive>& disk, std::vector<Ref<SnapshotSegment>> segments) {
  if (!disk) return nullptr;
  Ref<SnapshotDisk> s(new SnapshotDisk(disk));
  s->segments_ = std::move(segments);
  return s;
}

Ref<Drive> SnapshotDisk::create(const Ref<Drive>& disk, s32 letterFilter) {
  std::vector<Ref<Drive>> all;
  for (u32 i = 0, n = KivHW::logicalCount(); i < n; ++i)
    if (Ref<Drive> v = KivHW::logicalDrive(i)) all.push_back(v);
  return createFrom(disk, letterFilter, all);
}

Ref<Drive> SnapshotDisk::createFrom(const Ref<Drive>& disk, s32 letterFilter, const std::vector<Ref<Drive>>& all) {
  if (!disk || disk->isLogical()) return nullptr;
  StdIO::stdOutPrinter()->print("Make VSS DISK").endl();
  Ref<TVector<u32>> letters = TVector<u32>::create();
  std::vector<Ref<Drive>> volumes;
  for (const Ref<Drive>& v : all) {
    if (!v || !disk->sharesDisk(v)) continue;
    const s32 letter = v->w32GetWindowsDriveNr();
    StdIO::stdOutPrinter()->print("Volumes overlaps = ").print(letter >= 0 && letter < 26 ? static_cast<char>('A' + letter) : '?').endl();
    const bool locked = v->isLocked();
    StdIO::stdOutPrinter()->print("Volume locked = ").print(locked).endl();
    // A volume skipped here gets no segment, so its area is read from the live disk.
    if (locked || (letterFilter != -1 && letter != letterFilter)) continue;
    // Tested after the filter, so a spanned volume that is locked or not asked for does not reject
    // the disk, but before the letter test, so one without a letter does.
    if (v->extentCount() > 1) return nullptr;  // a spanned volume cannot be put together here
    if (letter < 0 || letter >= 26) continue;
    StdIO::stdOutPrinter()->print("Volume added to snapshot set").endl();
    // Both lists grow together: entry i of the shadow list is later matched to volume i.
    letters->append(static_cast<u32>(letter));
    volumes.push_back(v);
  }
  std::vector<Ref<SnapshotSegment>> segments;
  // With no volume chosen, no copy is requested and the whole disk is read live.
  if (!volumes.empty()) {
    Ref<TList<Ref<Drive>>> shadows = KivHW::w32volumeShadow(letters);
    if (!shadows || shadows->count() != volumes.size()) return nullptr;
    Ref<W32BlockDevAdmin2> admin = W32BlockDevAdmin2::create();
    for (u32 i = 0; i < volumes.size(); ++i) {
      Ref<TVector<VolumeExtent>> where = admin->location(volumes[i]->deviceName());
      if (!where || where->count() != 1) return nullptr;
      const VolumeExtent e = where->at(0);
      Ref<Drive> shadow = shadows->get(i);
      // The copy must cover the area it stands for; a shorter one would
      // serve blocks it does not have.
      if (!shadow || e.length == 0 || shadow->blockCount() < e.length || shadow->blockSize() != disk->blockSize())
        return nullptr;
      // The extent's start is a block number on the disk, while the copy counts from 0: with start
      // 2048 and length 1000, disk blocks 2048 to 3047 are blocks 0 to 999 of the copy.
      segments.push_back(SnapshotSegment::create(shadow, e.start, e.length));
    }
  }
  Ref<SnapshotDisk> s = createOver(disk, std::move(segments));
  return Drive::create(Ref<BlockDev>(s), disk->deviceName());
}

u32 SnapshotDisk::blockSize() { return disk_->blockSize(); }
u64 SnapshotDisk::blockCount() { return disk_->blockCount(); }

// With one segment at 100 of 50 blocks, a request for 30 blocks at 90 first gives the disk, offset
// 90, n 10; the next call, for 20 blocks at 100, gives the copy, offset 0, n 20.
Ref<BlockDev> SnapshotDisk::segmentFor(u64 block, u32 count, u64* offset, u32* n) {
  u64 nextStart = kAllOnes64;
  for (const Ref<SnapshotSegment>& s : segments_) {
    // Subtracting after the comparison avoids the sum of start and count, which could overflow.
    if (block >= s->start() && block - s->start() < s->count()) {
      *offset = block - s->start();
      *n = static_cast<u32>(std::min<u64>(count, s->count() - *offset));
      return s->shadow();
    }
    if (s->start() > block) nextStart = std::min(nextStart, s->start());
  }
  // A gap is served live only up to the next frozen area.
  *offset = block;
  *n = static_cast<u32>(std::min<u64>(count, nextStart - block));
  return disk_;
}

u32 SnapshotDisk::readInto(u64 block, u32 count, u8* buffer) {
  // One block size places every piece in the buffer, which is why createFrom refuses a copy with a
  // different one.
  const u32 bs = disk_->blockSize();
  u32 total = 0;
  while (total < count) {
    u64 offset = 0;
    u32 n = 0;
    Ref<BlockDev> dev = segmentFor(block + total, count - total, &offset, &n);
    // A piece of no blocks would make the loop spin forever.
    if (!dev || n == 0) break;
    const u32 got = dev->read(offset, n, buffer + u64{total} * bs);
    // Capped so that a device reporting more than it was asked for cannot push the total past the
    // request.
    total += std::min(got, n);
    // A short piece ends the request: the blocks after a failed one must
    // not be counted as read.
    if (got != n) break;
  }
  return total;
}

u32 SnapshotDisk::read(u64 block, u32 count, void* buffer) {
  return readInto(block, count, static_cast<u8*>(buffer));
}

u32 SnapshotDisk::readDma(u64 block, u32 count, u32 offset) {
  Ref<PMem> mem;
  {
    // The lock covers just the copying of the reference, which keeps the memory alive during the
    // read even if setDmaMemory replaces it meanwhile.
    std::lock_guard<std::mutex> g(dmaMutex_);
    mem = dmaMemory_;
  }
  if (count == 0 || !dmaFits(mem.get(), offset, count, disk_->blockSize())) return 0;
  return readInto(block, count, mem->addr(offset));
}

bool SnapshotDisk::setDmaMemory(Ref<PMem> memory) {
  std::lock_guard<std::mutex> g(dmaMutex_);
  // Kept here and not passed to the disk or the copies, because readDma fills it through their
  // plain read.
  dmaMemory_ = std::move(memory);
  return true;
}

// ---- SnapshotVolume ----

Ref<BlockDev> SnapshotVolume::volumeDevice() { return deviceOf(volume_); }

Ref<Drive> SnapshotVolume::create(const Ref<Drive>& volume) {
  if (!volume || !volume->isLogical()) return nullptr;
  // The shadow call takes and returns drive indexes, so a volume without an index cannot be
  // copied; a negative result means failure.
  const s32 index = KivHW::indexOf(volume);
  if (index < 0) return nullptr;
  const s32 shadowIndex = KivHW::w32volumeShadow(static_cast<u32>(index));
  Ref<Drive> shadow = shadowIndex >= 0 ? KivHW::drive(static_cast<u32>(shadowIndex)) : nullptr;
  if (!shadow) return nullptr;
  Ref<SnapshotVolume> s(new SnapshotVolume(volume, shadow));
  return Drive::create(Ref<BlockDev>(s), volume->deviceName());
}

}  // namespace Orvane14
