// Reads the blocks of an area list ahead, on a thread of its own, into the
// two halves of one transfer buffer while its consumer works on the other
// half. The image writers pull their records from it.
//
// Read errors are handled in one of two ways, chosen by the owner:
// - resolve (mode 0): a failed request is halved again and again down to
//   single blocks; every block of the list is handed out at its place, a
//   block that cannot be read is handed out zero-filled and listed in
//   badRanges, so the consumer never mistakes a hole for data;
// - record (mode 1): a failed request hands out the blocks in front of the
//   failure and lists the rest of the request in badRanges, for a later
//   rescue pass to retry.
// Any other mode hands out short reads as they are, without a list.
#pragma once

#include <atomic>
#include <vector>

#include "engine/io/areaenumerator.h"
#include "platform/blockdev/blockdev.h"
#include "platform/core/containers.h"
#include "platform/core/thread.h"

namespace Orvane14 {

// An inclusive range of absolute device blocks that could not be read.
struct BadRange {
  u64 first = 0;
  u64 last = 0;
  u32 tag = 0;
  u32 tag2 = 0;

  bool operator==(const BadRange& o) const = default;
};

// Adds `range` to `list` (sorted by first): it joins a neighbour with the
// same tags that it touches or overlaps (adjacent counts), and a join that
// then touches the following range joins that one too; otherwise it is
// inserted in its place.
void mergeBadRange(std::vector<BadRange>& list, const BadRange& range);

// Told of every record a block-stream writer starts: where in the stream
// its header begins and the record's first block.
class BlockListListener : public virtual Object {
 public:
  virtual void reportProgress(u64 streamOffset, u64 firstBlock) = 0;
};

// The counters of a reader. They are written by its thread and may be read
// at any time.
class BlockListReader : public virtual Object {
 public:
  // Blocks handed to the consumer so far (in mode 0 including the
  // zero-filled blocks that failed).
  virtual u64 blocksRead() = 0;
  // The highest absolute block number (offset included) handed to the
  // consumer so far; 0 while nothing has been handed out.
  virtual u64 highestBlock() = 0;
  // Blocks whose read failed.
  virtual u64 blocksFailed() = 0;
  // A copy of the bad ranges found so far.
  virtual Ref<TList<BadRange>> badRanges() = 0;
};

class BlockListReaderBase : public virtual BlockListReader {
 public:
  static constexpr u32 kResolveErrors = 0;
  static constexpr u32 kRecordErrors = 1;

  // What the consumer owns between two calls of next.
  struct Area {
    u8* data = nullptr;  // first byte of the half
    u32 count = 0;       // blocks in it
    u64 first = 0;       // block number (relative) of data[0]
  };

  // A plain reader over `blockList` (relative block numbers; `offset` is
  // added before a block reaches `source`). `buffer` is registered with
  // `source` by the owner (a PMemSlice of the registered memory works too).
  // Null for a null argument, a source without a block size, or a buffer
  // too small for two blocks.
  static Ref<BlockListReaderBase> create(Ref<BlockDev> source, Ref<AreaEnumerator> blockList, u64 offset,
                                         Ref<PMem> buffer, u32 errorMode, Ref<BlockListListener> listener);
  ~BlockListReaderBase() override;

  // Hands the consumer's buffer back and waits for the next filled one;
  // false at the end of the list (and at every call after it). The first
  // call starts the reading thread.
  bool next();
  // The buffer that the last next() that answered true handed out.
  Area currentArea();
  // Whether reading could not start (the thread was refused): the false of
  // next() then means a failure, not the end of the list.
  bool readerFailed() const noexcept { return failed_; }

  u32 blockSize() const noexcept { return blockSize_; }
  u32 blocksPerBuffer() const noexcept { return blocksPerBuffer_; }

  u64 blocksRead() override;
  u64 highestBlock() override;
  u64 blocksFailed() override;
  Ref<TList<BadRange>> badRanges() override;

 protected:
  // Arguments as for create; `valid()` tells whether they were usable.
  BlockListReaderBase(Ref<BlockDev> source, Ref<AreaEnumerator> blockList, u64 offset, Ref<PMem> buffer,
                      u32 errorMode, Ref<BlockListListener> listener);
  bool valid() const noexcept;
  void reportProgress(u64 streamOffset, u64 firstBlock);

 private:
  class Worker;

  u32 blockSize_ = 0;
  u32 blocksPerBuffer_ = 0;
  Ref<Worker> worker_;  // what the thread touches; it outlives this object only until the thread ends
  Ref<Thd> thread_;
  Ref<BlockListListener> listener_;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace Orvane14
