// The writers of block streams: they pull the blocks of an area list
// through a block-list reader and are themselves pulled, by whoever owns
// the destination, one buffer at a time. One filled buffer of the reader
// becomes one record; the layouts are in imaging/format/imageformat.h.
//
// Output alignment: when a destination offers at least 128 KiB, a call
// stops at a stream offset that is a multiple of 64 KiB, and a call that
// stops short (a header that does not fit) is made up for by the next one,
// so that data files are written in whole 64 KiB pieces.
#pragma once

#include <vector>

#include "engine/io/blocklistreader.h"
#include "imaging/streams/filters.h"
#include "imaging/streams/membuffer.h"

namespace Orvane14 {

class ThreadPool;

class BlockStreamProducer : public virtual BlockListReader {
 public:
  // Appends stream bytes at dst's position; answers how many. 0: the
  // stream is complete, it failed, or dst has no usable room.
  virtual u32 fill(Ref<MemBuffer> dst) = 0;
  virtual u32 fill(void* data, u32 size) = 0;
  // The end marker has been written.
  virtual bool complete() = 0;
  // The stream cannot be completed (reading could not start, or
  // compression failed); no end marker is written, so the stream stays
  // recognisably unfinished.
  virtual bool streamFailed() = 0;
  // Bytes produced so far: the stream offset of the next byte.
  virtual u64 totalBytes() = 0;
  // When set, a stream that met blocks it could not read ends without its
  // end marker, so that its owner can continue it with the blocks read
  // again and end it then: a reader stops at the end marker and would
  // never see blocks stored after it.
  virtual void setHoldEndOnFailure(bool hold) = 0;
  // The stream has reached its end but the end marker was held back.
  virtual bool endHeld() = 0;
};

// The alignment rule shared by both writers.
class OutputAlignment {
 public:
  // The room this call should fill, from the room the destination offers.
  u32 begin(u32 free) noexcept;
  // After the call, with the room that is left.
  void end(u32 left);

 private:
  u32 carry_ = 0;
  u32 reserve_ = 0;
};

class BlockStreamWriter : public BlockListReaderBase, public BlockStreamProducer {
 public:
  static Ref<BlockStreamWriter> create(Ref<BlockDev> source, Ref<AreaEnumerator> blockList, u64 offset,
                                       Ref<PMem> buffer, u32 errorMode, Ref<BlockListListener> listener);
  u32 fill(Ref<MemBuffer> dst) override;
  u32 fill(void* data, u32 size) override;
  bool complete() override { return state_ == kDone && !endHeld_; }
  bool streamFailed() override { return failed_; }
  u64 totalBytes() override { return total_; }
  void setHoldEndOnFailure(bool hold) override { holdEnd_ = hold; }
  bool endHeld() override { return endHeld_; }

 private:
  enum State : u32 { kStart = 0, kHeader = 1, kCount = 2, kData = 3, kEnd = 4, kDone = 5 };
  using BlockListReaderBase::BlockListReaderBase;
  bool advance();  // next buffer: kHeader, or kEnd at the end of the list

  Ref<MemBuffer> own_ = MemBuffer::create();
  u32 state_ = kStart;
  u32 offset_ = 0;  // bytes of the current buffer already written
  u64 total_ = 0;
  OutputAlignment align_;
  Area area_;
  bool failed_ = false;
  bool holdEnd_ = false;
  bool endHeld_ = false;
};

// Compressed records. Every record is a zlib stream of its own, so records
// are compressed side by side on a pool of threads, a fixed number in
// flight, and emitted in order; the bytes are the same as compressing them
// one after another on one thread.
class CBlockStreamWriter : public BlockListReaderBase, public BlockStreamProducer {
 public:
  // `threads`: compression threads (0: as many as the machine has cores,
  // 1: compress on the calling thread).
  static Ref<CBlockStreamWriter> create(Ref<BlockDev> source, Ref<AreaEnumerator> blockList, u64 offset,
                                        Ref<PMem> buffer, u32 errorMode, Ref<BlockListListener> listener,
                                        u32 threads = 0);
  ~CBlockStreamWriter() override;
  u32 fill(Ref<MemBuffer> dst) override;
  u32 fill(void* data, u32 size) override;
  bool complete() override { return state_ == kDone && !endHeld_; }
  bool streamFailed() override { return failed_; }
  u64 totalBytes() override { return total_; }
  void setHoldEndOnFailure(bool hold) override { holdEnd_ = hold; }
  bool endHeld() override { return endHeld_; }

  // The largest compression output of one call (and of one chunk).
  static constexpr u32 kOutputBytes = 0x100000;
  // The bytes that all records in flight together can fill, their copies
  // and their deflate outputs, stay within this (one record may take more
  // when a single one is larger).
  static constexpr u64 kJobMemoryBytes = 0x1800000;
  // What one record in flight can fill: its copy (with `copyInput`) and its
  // deflate output at worst (incompressible data).
  static u64 jobBytes(u32 recordBytes, bool copyInput) noexcept;
  // The records the writer keeps in flight at most, and its compression
  // threads (0: it compresses on the calling thread).
  u32 recordSlots() const noexcept { return static_cast<u32>(jobs_.size()); }
  u32 compressionThreads() const noexcept { return poolThreads_; }

 private:
  class Job;
  enum State : u32 { kStart = 0, kHeader = 1, kChunks = 3, kEnd = 4, kDone = 5 };
  using BlockListReaderBase::BlockListReaderBase;
  bool setUp(u32 threads);
  // Hands buffers of the reader to free jobs while there are any.
  void topUp();
  void fail(const char* why);

  Ref<MemBuffer> own_ = MemBuffer::create();
  std::vector<Ref<Job>> jobs_;  // a ring: jobs_[head_] is the record being written
  u32 head_ = 0;
  u32 inFlight_ = 0;
  bool listDone_ = false;
  Ref<ThreadPool> pool_;
  u32 poolThreads_ = 0;
  u32 state_ = kStart;
  u32 piece_ = 0;        // current compression output of the head job
  u32 pieceOffset_ = 0;  // its bytes already sent
  u64 pieceBase_ = 0;    // where it begins in the job's output
  u64 total_ = 0;
  OutputAlignment align_;
  bool failed_ = false;
  bool holdEnd_ = false;
  bool endHeld_ = false;
};

// A plain or compressed writer over the arguments of a block-list reader;
// null when they are unusable or memory cannot be had.
Ref<BlockStreamProducer> createBlockStreamWriter(Ref<BlockDev> source, Ref<AreaEnumerator> blockList, u64 offset,
                                                 Ref<PMem> buffer, u32 errorMode, bool compressed,
                                                 Ref<BlockListListener> listener);

}  // namespace Orvane14
