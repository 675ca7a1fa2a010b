/*
 * Sizes the ring's bookkeeping for its slices and targets, settles a transfer's outcome into
 * ledger counts, and runs jobs on a pool or the calling thread.
 */
#include "engine/clone/transferring.h"

#include <algorithm>

#include "engine/io/threadpool.h"

namespace Orvane14 {

// At least one slice, because index() divides by the size.
TransferRing::TransferRing(u32 slices, u32 targets, TransferLedger& ledger)
    : ledger_(ledger),
      size_(std::max<u32>(slices, 1)),
      targets_(targets),
      nextPlan_(targets, 0),
      inFlight_(targets, RequestQueue(std::max<u32>(slices, 1))),
      finished_(u64{std::max<u32>(slices, 1)} * targets, 0) {}

bool TransferRing::finishedByAll(u64 seq) const {
  const u8* f = finished_.data() + u64{index(seq)} * targets_;
  for (u32 i = 0; i < targets_; ++i) {
    if (!f[i]) return false;
  }
  return true;
}

void TransferRing::settleWrite(u32 target, u64 start, u32 asked, u32 moved, u32 skipped) {
  wrote(target, moved, start + moved);
  // The cap keeps the unsigned subtraction from wrapping: 8 asked with 6 moved and 3 skipped
  // leaves 0.
  unwritten(target, asked - std::min(asked, moved + skipped));
}

void TransferRing::launch(ThreadPool* pool, const Ref<Exec>& job) {
  if (pool) {
    pool->submit(job);
  } else {
    job->run();
  }
}

void TransferRing::await(const Ref<Sem>& done) {
  while (!done->wait(250)) {
  }
}

}  // namespace Orvane14
