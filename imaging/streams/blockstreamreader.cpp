/*
 * Runs a resumable state machine that splits pushed bytes into record headers, count or length
 * words and block data. push loops over the states, and each completed header or word picks the
 * next state. Plain blocks go to the sink directly or by way of the staging buffer, while
 * compressed chunks pass through the inflater into that buffer first. When the input runs dry or
 * the sink refuses a block, all progress stays in the members and the next push continues there.
 * The cache is such a sink: it fills its slots in order, is drained in the same order, and has
 * room again only after its reset.
 */
#include "imaging/streams/blockstreamreader.h"

#include <algorithm>
#include <cstring>

#include "engine/enginelog.h"
#include "imaging/format/imageformat.h"
#include "platform/core/memory.h"

namespace Orvane14 {

namespace {
// Inflated bytes are staged in pieces of up to this many, so that the
// inflater runs once per many blocks rather than once per block.
constexpr u32 kStageBytes = 0x10000;
}  // namespace

Ref<BlockStreamReader> BlockStreamReader::create(Ref<BlockSink> sink) {
  // The zero check has to come before construction, because the constructor divides by the block
  // size.
  if (!sink || sink->blockSize() == 0) return nullptr;
  Ref<BlockStreamReader> r(new BlockStreamReader(std::move(sink)));
  if (!r->staging_) return nullptr;
  return r;
}

BlockStreamReader::BlockStreamReader(Ref<BlockSink> sink) : sink_(std::move(sink)) {
  blockSize_ = sink_->blockSize();
  // The stage is a whole number of blocks and at least one. Blocks of 3000 bytes give 21 * 3000 =
  // 63000; a block of 100000 makes the quotient 0, so max picks 100000.
  u32 stage = std::max(blockSize_, kStageBytes / blockSize_ * blockSize_);
  staging_ = MemBuffer::create(stage);
}

void BlockStreamReader::reset() {
  // The block limit survives a reset. The inflater needs nothing here, since headerComplete resets
  // it for every compressed record, and recordMode_ is read only while inRecord_ is set.
  state_ = kHeader;
  position_ = 0;
  count_ = 0;
  staging_->setPosition(0);
  stageRead_ = 0;
  current_ = kAllOnes64;
  inRecord_ = false;
  delivered_ = 0;
  recordBlocks_ = 0;
}

bool BlockStreamReader::fail(const char* why) {
  elog(kLogError)->print("BlockStreamReader: ").print(why).endl();
  state_ = kFailed;
  // The result is always false so that a step can return it directly and end the loop in push.
  return false;
}

u32 BlockStreamReader::push(const void* data, u32 length) {
  own_->assign(data, length);
  return push(own_);
}

u32 BlockStreamReader::push(const Ref<InMemBuffer>& in) {
  if (!in) return 0;
  const u32 start = in->position();
  bool go = true;
  while (go) {
    switch (state_) {
      case kHeader: {
        if (in->left() == 0) {
          go = false;
          break;
        }
        if (position_ < kBlockMagicBytes) {
          mode_ = kNone;
          position_ += in->read(header_ + position_, kBlockMagicBytes - static_cast<u32>(position_));
          // A short read goes round the loop again, where the check for empty input ends the push;
          // position_ remembers how much of the header is in.
          if (position_ < kBlockMagicBytes) break;
          if (std::memcmp(header_, kCompressedMagic, kBlockMagicBytes) == 0) {
            mode_ = kCompressed;
          } else if (std::memcmp(header_, kPlainMagic, kBlockMagicBytes) == 0) {
            mode_ = kPlain;
          } else {
            // Not a block stream, or not at a record.
            state_ = kFailed;
            return 0;
          }
        }
        u32 len = mode_ == kPlain ? kPlainHeaderBytes : kCompressedHeaderBytes;
        position_ += in->read(header_ + position_, len - static_cast<u32>(position_));
        if (position_ < len) break;
        go = headerComplete();
        break;
      }
      case kWord:
        if (in->left() == 0) {
          go = false;
          break;
        }
        position_ += in->read(word_ + position_, kWordBytes - static_cast<u32>(position_));
        if (position_ < kWordBytes) break;
        go = wordComplete();
        break;
      case kData:
        // No check for empty input here: a block or inflated data already staged can still go to
        // the sink on a push that brings no new bytes.
        if (mode_ == kPlain) {
          go = plainData(in);
        } else if (mode_ == kCompressed) {
          go = compressedData(in);
        } else {
          go = fail("Unknown block mode");
        }
        break;
      default:
        go = false;
        break;
    }
  }
  return in->position() - start;
}

bool BlockStreamReader::endRecord() {
  // Called once the next header is known to be sound, while the staging positions and counters
  // still describe the old record. It tests recordMode_ because mode_ already belongs to the new
  // header.
  if (!inRecord_) return true;
  inRecord_ = false;
  if (recordMode_ != kCompressed) return true;
  // The record's zlib stream must have ended with exactly the blocks its
  // header promised and no partial block.
  if (!inflater_->streamEnded() || staging_->position() != stageRead_ || delivered_ != recordBlocks_)
    return fail("Compressed record ends early");
  return true;
}

bool BlockStreamReader::headerComplete() {
  // Every writer seals its headers with the check word: a header that
  // does not add up would put its blocks at a wrong place.
  const u32 headerBytes = mode_ == kPlain ? kPlainHeaderBytes : kCompressedHeaderBytes;
  if (le::get16(header_ + kCheckWordOffset) != headerChecksum(header_, headerBytes))
    return fail("Record header damaged (check word)");
  u64 first = recordFirstBlock(header_);
  // Comes before the end marker test, so that the last record of the stream is checked too.
  if (!endRecord()) return false;
  if (first == kEndMarkerBlock) {
    state_ = kEnd;
    return false;
  }
  if (first >= limit_) return fail("Block number past the area");
  current_ = first;
  position_ = 0;
  count_ = 0;
  staging_->setPosition(0);
  stageRead_ = 0;
  delivered_ = 0;
  recordMode_ = mode_;
  if (mode_ == kCompressed) {
    recordBlocks_ = compressedRecordBlocks(header_);
    // first is below limit_, so the subtraction cannot wrap. With a limit of 100 and first 98, a
    // count of 2 passes and 3 fails.
    if (recordBlocks_ > limit_ - first) return fail("Block count past the area");
    if (!inflater_) {
      inflater_ = InflateFilter::create();
      if (!inflater_) return fail("Decompression error");
    } else {
      inflater_->reset();
    }
  }
  inRecord_ = true;
  state_ = kWord;
  return true;
}

bool BlockStreamReader::wordComplete() {
  u32 w = le::get32(word_);
  // A record carries no terminator: after each data part comes either another word for the same
  // record or the magic of the next header, so the magics are tested before the word is taken as a
  // number.
  if (w == kPlainMagicWord || w == kCompressedMagicWord) {
    // The start of the next header.
    std::memcpy(header_, word_, kWordBytes);
    // These bytes have already left the input, so the header state has to carry on behind them.
    position_ = kWordBytes;
    count_ = 0;
    state_ = kHeader;
    return true;
  }
  count_ = w;
  position_ = 0;
  if (mode_ == kPlain) {
    // Measured from current_, not from the record's first block, because a plain record may hold
    // several counts and current_ has moved past the earlier ones. A count of 0 passes and leads
    // straight back to the next word.
    if (w > limit_ - current_) return fail("Block count past the area");
  } else {
    if (w == 0 || w > kMaxChunkBytes) return fail("Chunk length out of bounds");
    if (inflater_->streamEnded()) return fail("Data after the end of a compressed record");
  }
  state_ = kData;
  return true;
}

bool BlockStreamReader::plainData(const Ref<InMemBuffer>& in) {
  const u32 bs = blockSize_;
  // A full stage is delivered at the start of a step, before the test for the end of the data. If
  // the sink refuses, the block stays staged and is offered again on the next push.
  if (staging_->position() == bs) {
    stageWindow_->assign(staging_->data(), bs);
    if (!sink_->deliver(current_, stageWindow_)) return false;
    staging_->setPosition(0);
    ++current_;
  }
  const u64 total = count_ * bs;  // u32 by u32: no wrap in 64 bits
  if (position_ == total) {
    position_ = 0;
    state_ = kWord;
    return true;
  }
  // Only with an empty stage, otherwise this block would overtake the one being pieced together.
  // With 512-byte blocks and 700 bytes of input, 512 go directly and 188 are staged to wait for
  // 324 more.
  if (staging_->position() == 0 && in->left() >= bs) {
    // A whole block in the input goes to the sink without staging.
    u32 before = in->position();
    if (!sink_->deliver(current_, in)) return false;
    u32 took = in->position() - before;
    // Keeps the input in step with position_ when the sink accepted the block but read less than
    // all of it.
    if (took < bs) in->skip(bs - took);
    position_ += bs;
    ++current_;
    return true;
  }
  if (in->left() == 0) return false;
  u32 fill = staging_->position();
  u32 n = std::min(bs - fill, in->left());
  in->read(staging_->data() + fill, n);
  staging_->setPosition(fill + n);
  position_ += n;
  return true;
}

bool BlockStreamReader::deliverStaged() {
  const u32 bs = blockSize_;
  while (staging_->position() - stageRead_ >= bs) {
    // Tested before delivery, so that no block beyond the promised count reaches the sink.
    if (delivered_ >= recordBlocks_) return fail("Compressed record holds more blocks than its header");
    stageWindow_->assign(staging_->data() + stageRead_, bs);
    if (!sink_->deliver(current_, stageWindow_)) return false;
    stageRead_ += bs;
    ++current_;
    ++delivered_;
  }
  return true;
}

bool BlockStreamReader::compressedData(const Ref<InMemBuffer>& in) {
  // Staged blocks go out first, so less than one block remains below and the inflater has room to
  // write. Chunk ends need not fall on block ends; a partial block waits here for the next chunk.
  if (!deliverStaged()) return false;
  if (position_ == count_) {
    position_ = 0;
    state_ = kWord;
    return true;
  }
  if (in->left() == 0) return false;
  if (stageRead_ > 0) {
    // Keep the partial block at the front; the room behind it is free.
    u32 rest = staging_->position() - stageRead_;
    if (rest) std::memmove(staging_->data(), staging_->data() + stageRead_, rest);
    staging_->setPosition(rest);
    stageRead_ = 0;
  }
  if (inflater_->streamEnded()) return fail("Data after the end of a compressed record");
  // Stops the inflater at the end of the chunk, so that it does not swallow the next word. With a
  // count of 1000, position 900 and 500 bytes of input, it may take 100.
  u32 limit = static_cast<u32>(std::min<u64>(count_ - position_, in->left()));
  u32 before = in->position();
  u32 outBefore = staging_->position();
  if (!inflater_->process(in, staging_, limit)) return fail("Decompression error");
  u32 took = in->position() - before;
  position_ += took;
  // A step that neither takes nor makes a byte would repeat forever in the loop of push.
  if (took == 0 && staging_->position() == outBefore) return fail("Decompression error: no progress");
  return true;
}

// ---- cache ----

Ref<StreamBlockCache> StreamBlockCache::create(u32 bytes, u32 blockSize) {
  if (blockSize == 0) return nullptr;
  u8* mem = static_cast<u8*>(Heap::alloc(bytes));
  if (!mem) return nullptr;
  return Ref<StreamBlockCache>(new StreamBlockCache(mem, bytes, blockSize, true));
}

Ref<StreamBlockCache> StreamBlockCache::create(u8* memory, u32 bytes, u32 blockSize) {
  if (blockSize == 0 || (!memory && bytes)) return nullptr;
  return Ref<StreamBlockCache>(new StreamBlockCache(memory, bytes, blockSize, false));
}

StreamBlockCache::StreamBlockCache(u8* memory, u32 bytes, u32 blockSize, bool owned)
    : memory_(memory), blockSize_(blockSize), owned_(owned) {
  // Bytes that do not fill a whole slot stay unused: 10000 bytes with 4096-byte blocks give 2
  // slots. Fewer bytes than one block give none, and deliver then refuses everything.
  u32 n = bytes / blockSize;
  slots_.resize(n);
  for (u32 i = 0; i < n; ++i) slots_[i] = Slot{0, memory_ + static_cast<size_t>(i) * blockSize};
}

StreamBlockCache::~StreamBlockCache() {
  if (owned_) Heap::free(memory_);
}

bool StreamBlockCache::deliver(u64 block, const Ref<InMemBuffer>& src) {
  // Draining does not free slots, as fill_ only goes back in reset. The consumer has to reset a
  // drained cache before the reader can deliver more.
  if (fill_ >= slots_.size() || !src || src->left() < blockSize_) return false;
  Slot& s = slots_[fill_];
  src->read(s.data, blockSize_);
  s.block = block;
  ++fill_;
  return true;
}

bool StreamBlockCache::nextRun(u8** data, u64* first, u32* count) {
  if (read_ >= fill_) return false;
  const Slot& s = slots_[read_];
  // Blocks 7, 8, 9, 20 give a run of 3 and then a run of 1. The second comparison stops a run from
  // wrapping: after the all-ones number, block 0 also differs by 1 in unsigned arithmetic.
  u32 n = 1;
  while (read_ + n < fill_ && slots_[read_ + n].block - s.block == n && slots_[read_ + n].block > s.block) ++n;
  if (data) *data = s.data;
  if (first) *first = s.block;
  if (count) *count = n;
  read_ += n;
  return true;
}

bool StreamBlockCache::nextBlock(InMemBuffer& window, u64* block) {
  if (read_ >= fill_) return false;
  // Shares read_ with nextRun, so both calls can be mixed and no block is handed out twice. The
  // window points into the slot, whose bytes are overwritten once the cache is reset and refilled.
  const Slot& s = slots_[read_++];
  window.assign(s.data, blockSize_);
  if (block) *block = s.block;
  return true;
}

}  // namespace Orvane14
