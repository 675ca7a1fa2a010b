// Turns the bytes of a block stream back into numbered blocks. The reader
// is pushed the bytes of a stream's data file in pieces of any size and
// hands every complete block, with its number, to a sink; the usual sink is
// a StreamBlockCache, from which the consumer takes single blocks or runs
// of consecutive blocks. Layouts in imaging/format/imageformat.h.
#pragma once

#include <vector>

#include "imaging/format/imageformat.h"
#include "imaging/streams/filters.h"
#include "imaging/streams/membuffer.h"

namespace Orvane14 {

class BlockSink : public virtual Object {
 public:
  // Takes exactly one block (blockSize bytes) out of src; false when there
  // is no room, and the reader then stops and offers it again later.
  virtual bool deliver(u64 block, const Ref<InMemBuffer>& src) = 0;
  virtual u32 blockSize() = 0;
};

class BlockStreamReader : public virtual Object {
 public:
  // Null for a null sink, a sink without a block size, or no memory.
  static Ref<BlockStreamReader> create(Ref<BlockSink> sink);

  // Parses what it can of `in` (advancing its position) and answers how
  // many bytes it took. Fewer than offered: the sink is full (push the rest
  // again after draining it), the end marker was reached, or the stream is
  // damaged (failed() tells; every later push takes nothing).
  u32 push(const Ref<InMemBuffer>& in);
  u32 push(const void* data, u32 length);
  // Back to the start of a stream; a failure is forgotten.
  void reset();

  // Blocks at or past `blocks` are not part of the area being read: a
  // stream that names one is damaged. All ones (the default): no limit.
  void setBlockLimit(u64 blocks) noexcept { limit_ = blocks; }

  bool atEnd() const noexcept { return state_ == kEnd; }
  bool failed() const noexcept { return state_ == kFailed; }
  // The number of the next block to deliver (all ones after reset).
  u64 currentBlock() const noexcept { return current_; }

 private:
  enum State : u32 { kHeader = 0, kWord = 1, kData = 2, kEnd = 3, kFailed = 4 };
  enum Mode : u32 { kNone = 0, kPlain = 1, kCompressed = 2 };
  explicit BlockStreamReader(Ref<BlockSink> sink);
  bool fail(const char* why);
  bool headerComplete();
  bool endRecord();
  bool wordComplete();
  // One step of record data; false when push must return.
  bool plainData(const Ref<InMemBuffer>& in);
  bool compressedData(const Ref<InMemBuffer>& in);
  bool deliverStaged();

  Ref<BlockSink> sink_;
  u32 blockSize_ = 0;
  u32 state_ = kHeader;
  u64 position_ = 0;  // bytes of the current header, word or data part
  u64 count_ = 0;     // the last word: a plain block count or a chunk length
  u8 header_[kCompressedHeaderBytes] = {};  // the larger of the two headers
  u8 word_[kWordBytes] = {};
  // Blocks that arrive in pieces (plain) or come out of the inflater
  // (compressed) are staged here; [stageRead_, stageFill_) is waiting.
  Ref<MemBuffer> staging_;
  u32 stageRead_ = 0;
  Ref<InMemBuffer> stageWindow_ = InMemBuffer::create();
  u64 current_ = kAllOnes64;
  u32 mode_ = kNone;
  u32 recordMode_ = kNone;  // the mode of the record being read
  Ref<InMemBuffer> own_ = InMemBuffer::create();
  Ref<InflateFilter> inflater_;
  u64 limit_ = kAllOnes64;
  bool inRecord_ = false;
  u32 recordBlocks_ = 0;  // compressed: the header's block count
  u64 delivered_ = 0;     // compressed: blocks of this record delivered
};

// A fixed set of block slots, back to back in memory, filled in order by a
// reader and drained in order by the consumer.
class StreamBlockCache : public BlockSink {
 public:
  // `bytes` of its own memory; null when blockSize is 0 or no memory.
  static Ref<StreamBlockCache> create(u32 bytes, u32 blockSize);
  // The caller's memory, which must outlive the cache.
  static Ref<StreamBlockCache> create(u8* memory, u32 bytes, u32 blockSize);
  ~StreamBlockCache() override;

  bool deliver(u64 block, const Ref<InMemBuffer>& src) override;
  u32 blockSize() override { return blockSize_; }

  // The next run of consecutive block numbers; its blocks lie back to
  // back at *data. False when the cache is drained.
  bool nextRun(u8** data, u64* first, u32* count);
  // The next single block, as a window over its slot.
  bool nextBlock(InMemBuffer& window, u64* block);
  void reset() noexcept { fill_ = read_ = 0; }

  u32 slotCount() const noexcept { return static_cast<u32>(slots_.size()); }
  u32 filled() const noexcept { return fill_ - read_; }

 private:
  struct Slot {
    u64 block;
    u8* data;
  };
  StreamBlockCache(u8* memory, u32 bytes, u32 blockSize, bool owned);

  u8* memory_;
  u32 blockSize_;
  bool owned_;
  std::vector<Slot> slots_;
  u32 fill_ = 0;
  u32 read_ = 0;
};

}  // namespace Orvane14
