// Verification of a written image: every area's used ranges are read from
// the source once more and compared, block by block, with the blocks each
// target's image stores in the stream of the same index (the k-th area was
// written as stream k). Differences, stored blocks with another number,
// blocks a stream lacks and unreadable source blocks go into the task's
// per-target counters; in fast mode the streams are read on a pool.
#pragma once

#include <vector>

#include "engine/io/threadpool.h"
#include "imaging/places/imagestore.h"
#include "imaging/tasks/backupsettings.h"
#include "imaging/tasks/blockjobs.h"
#include "imaging/tasks/imagecopytask.h"
#include "imaging/tasks/imagewriteplan.h"

namespace Orvane14 {

class StreamVerifier : public virtual Object {
 public:
  // The task's counters, its settings (name, skip-unused, cache size, fast
  // mode), its source device (for the block size), its transfer buffer
  // and one image store per target in target order. Null when a piece is
  // missing or the transfer buffer holds no source block.
  static Ref<StreamVerifier> create(Ref<ImageCopyTaskBase> task, Ref<BackupSettings> settings,
                                    Ref<BlockDev> sourceDevice, Ref<PMem> transferBuffer,
                                    Ref<TList<Ref<ImageStore>>> targets);
  // Shuts the pool down.
  ~StreamVerifier() override;

  // Verifies the next stream against the area. Once an area has failed (a
  // stream ended early, the task was cancelled, or a target's stream could
  // not be opened) the later areas are passed over.
  void verifyArea(const ImageArea& area);

  // True while every area so far was verified to its end.
  bool ok() const noexcept { return ok_; }
  u32 streamCount() const noexcept { return streamCount_; }

 private:
  struct Target;
  StreamVerifier(Ref<ImageCopyTaskBase> task, Ref<BackupSettings> settings, u32 blockSize, Ref<PMem> buffer);
  bool compareArea(const ImageArea& area, std::vector<Target>& targets);
  // The next block the target's stream holds; false when the stream has
  // nothing more (ended, damaged or unreadable).
  bool nextStored(Target& t, u64* number, const u8** data);
  // Reads [b, b + n) of the area into the buffer; marks each block that
  // cannot be read.
  void readChunk(const Ref<BlockDev>& device, u64 b, u32 n);
  void countLacking(Target& t, u64 blocks);

  Ref<ImageCopyTaskBase> task_;
  Ref<BackupSettings> settings_;
  u32 blockSize_;
  Ref<PMem> buffer_;
  std::vector<Ref<ImageFile>> images_;
  Ref<ThreadPool> pool_;
  u32 streamCount_ = 0;
  bool ok_ = true;
  std::vector<u8> bad_;  // per block of the chunk: it could not be read
};

}  // namespace Orvane14
