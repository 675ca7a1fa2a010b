// The rescue pass of the clone task: after a copy pass in rescue mode,
// the ranges that pass could not move are tried again block by block, and
// the write errors it left provisional become exact.
#include <algorithm>
#include <vector>

#include "engine/clone/passring.h"

namespace Orvane14 {

namespace {

// The rescue pass moves at most this many blocks per step.
constexpr u32 kRescueStepBlocks = 256;

}  // namespace

bool MultiSparsaTaskImpl::rescuePass() {
  const u32 targetCount = static_cast<u32>(targetDevices_.size());
  const u32 bs = sourceBlockSize_;
  PassDevices devices(sourceDevice_, targetDevices_, &transferMemory_);
  PassLayout layout;
  if (!preparePass("Rescue pass", 1, kAllOnes64, 0, &layout)) return false;
  const std::vector<u64>& targetBlocks = layout.targetBlocks;
  const std::vector<u8>& usable = layout.usable;
  sourceDevice_->setDmaMemory(transferMemory_);
  for (u32 i = 0; i < targetCount; ++i) {
    if (!targetDevices_[i]) continue;
    targetDevices_[i]->setDmaMemory(transferMemory_);
    if (i < flushPending_.size()) flushPending_[i] = 1;
  }
  // The rescue pass goes one step at a time through the whole buffer.
  const u32 stepBlocks = std::min<u32>(kRescueStepBlocks, 2 * layout.chunkBlocks);
  std::vector<u8> readOk(stepBlocks, 0), writeOk(stepBlocks, 0), wasProvisional(stepBlocks, 0);
  Ledger ledger(*this);

  const u64 savedDone = sectorsDone_.load(std::memory_order_relaxed);
  sectorsDone_.store(0, std::memory_order_relaxed);
  readErrors_.store(0, std::memory_order_relaxed);
  // The copy pass's write errors stay: a target that failed stays failed.
  sectorsToCopy_.store(copyListSectors(retryList_), std::memory_order_relaxed);
  // On every way out: the progress of the copy pass is shown again, and
  // what was not served stays unwritten.
  auto finish = [&] {
    sectorsToCopy_.store(overallSectors_, std::memory_order_relaxed);
    sectorsDone_.store(savedDone, std::memory_order_relaxed);
    settleProvisional();
  };

  for (const auto& [key, run] : retryList_) {
    for (u64 pos = run.first; pos <= run.last;) {
      if (!ledger.waitPoint()) {
        finish();
        return false;
      }
      const u32 n = static_cast<u32>(std::min<u64>(run.last - pos + 1, stepBlocks));
      u32 got = moveBlocks(sourceDevice_, pos, n, 0, 0, false, readOk.data());
      ledger.unread(n - std::min(got, n));
      for (u32 i = 0; i < targetCount; ++i) {
        if (!ledger.takes(i)) continue;
        u64 start = 0;
        Placement p = usable[i] ? place(pos, run.shiftFor(i), targetBlocks[i], &start)
                                : Placement::Unplaced;
        if (p != Placement::Place) continue;  // unplaced blocks were counted by the copy pass
        const u32 count = fitOnTarget(n, start, targetBlocks[i]);
        takeProvisional(i, pos, count, wasProvisional.data());
        std::fill(writeOk.begin(), writeOk.begin() + count, u8{0});
        // Only blocks read now are written: a block that fails again keeps
        // what the copy pass left on the target, which is its data when the
        // copy pass read it and zeros when it never could. Writing the
        // zeros of a failed re-read would destroy a block that a flaky
        // medium gave up once already.
        for (u32 k = 0; k < count;) {
          if (!readOk[k]) {
            ++k;
            continue;
          }
          u32 e = k;
          while (e < count && readOk[e]) ++e;
          moveBlocks(targetDevices_[i], pos + k, e - k, run.shiftFor(i), k * bs, true, writeOk.data() + k);
          k = e;
        }
        // A block stays unwritten when it was read now and its write failed,
        // or when it could not be read now and the copy pass could not
        // write it either.
        u64 unwritten = 0;
        u64 nowWritten = 0;
        for (u32 k = 0; k < count; ++k) {
          if (readOk[k] ? !writeOk[k] : wasProvisional[k]) ++unwritten;
          if (readOk[k] && writeOk[k] && wasProvisional[k]) ++nowWritten;
        }
        ledger.unwritten(i, unwritten);
        counters_[i].sectorsWritten.fetch_add(nowWritten, std::memory_order_relaxed);
      }
      ledger.advance(n);
      pos += n;
      if (pos == 0) break;
    }
  }
  finish();
  flushTargets("the rescue pass");
  return true;
}

}  // namespace Orvane14
