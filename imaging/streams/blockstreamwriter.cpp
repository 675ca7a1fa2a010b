#include "imaging/streams/blockstreamwriter.h"

#include <zlib.h>

#include <algorithm>
#include <thread>

#include "engine/enginelog.h"
#include "engine/io/threadpool.h"
#include "imaging/format/imageformat.h"
#include "platform/core/memory.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {
constexpr u32 kAlignedRoom = 0x20000;
constexpr u32 kAlignMask = 0xFFFF;
constexpr u32 kLengthBytes = 4;

// The stream's end marker, or none when `hold` keeps it back for a rescue
// pass over failed blocks (`held` tells the caller). False while `room`
// cannot take the marker yet.
bool writeEnd(MemBuffer& dst, u32 room, bool hold, bool* held, u32* produced) {
  if (hold) {
    *held = true;
    return true;
  }
  if (room < kEndMarkerBytes) return false;
  u8 e[kEndMarkerBytes];
  buildEndMarker(e);
  *produced += dst.write(e, sizeof e);
  return true;
}
}  // namespace

u32 OutputAlignment::begin(u32 free) noexcept {
  // Arithmetic modulo 2^32, as the rule is defined; only the low 16 bits
  // of free - carry matter.
  reserve_ = free < kAlignedRoom ? 0 : (free - carry_) & kAlignMask;
  return free - reserve_;
}

void OutputAlignment::end(u32 left) {
  if (left < reserve_) {
    StdIO::stdOutPrinter()->print("Warning, unusual alignpenalty: ").hex().print(reserve_).endl();
    StdIO::stdOutPrinter()->print(" free bytes = ").hex().print(left).endl();
    carry_ = 0;
  } else {
    carry_ = left - reserve_;
  }
}

// ---- plain records ----

Ref<BlockStreamWriter> BlockStreamWriter::create(Ref<BlockDev> source, Ref<AreaEnumerator> blockList, u64 offset,
                                                 Ref<PMem> buffer, u32 errorMode, Ref<BlockListListener> listener) {
  Ref<BlockStreamWriter> w(new BlockStreamWriter(std::move(source), std::move(blockList), offset, std::move(buffer),
                                                 errorMode, std::move(listener)));
  if (!w->valid() || !w->own_) return nullptr;
  return w;
}

bool BlockStreamWriter::advance() {
  if (next()) {
    area_ = currentArea();
    offset_ = 0;
    state_ = kHeader;
    return true;
  }
  if (readerFailed()) {
    elog(kLogError)->print("BlockStreamWriter: the blocks cannot be read").endl();
    failed_ = true;
  }
  state_ = kEnd;
  return false;
}

u32 BlockStreamWriter::fill(void* data, u32 size) {
  own_->assign(data, size);
  return fill(own_);
}

u32 BlockStreamWriter::fill(Ref<MemBuffer> dst) {
  if (!dst || failed_ || state_ == kDone) return 0;
  const u32 target = align_.begin(dst->room());
  u32 produced = 0;
  const u32 bs = blockSize();
  bool stop = false;
  while (!stop && !failed_ && produced < target) {
    u32 room = target - produced;
    switch (state_) {
      case kStart:
        if (!advance() && !failed_) elog(kLogWarning)->print("No block areas to store").endl();
        break;
      case kHeader: {
        if (room < kPlainHeaderBytes) {
          stop = true;
          break;
        }
        u8 h[kPlainHeaderBytes];
        u64 first = area_.first + offset_ / bs;
        buildPlainHeader(h, first);
        reportProgress(total_ + produced, first);
        produced += dst->write(h, sizeof h);
        state_ = kCount;
        break;
      }
      case kCount: {
        if (room < kLengthBytes) {
          stop = true;
          break;
        }
        u8 c[kLengthBytes];
        le::put32(c, area_.count - offset_ / bs);
        produced += dst->write(c, sizeof c);
        state_ = kData;
        break;
      }
      case kData: {
        // count * bs is at most the half of the transfer buffer, a u32.
        u32 bytes = area_.count * bs;
        u32 n = std::min(room, bytes - offset_);
        u32 written = dst->write(area_.data + offset_, n);
        produced += written;
        offset_ += written;
        if (written < n) {
          stop = true;
          break;
        }
        if (offset_ == bytes) advance();
        break;
      }
      case kEnd:
        if (!writeEnd(*dst, room, holdEnd_ && blocksFailed() != 0, &endHeld_, &produced)) {
          stop = true;
          break;
        }
        state_ = kDone;
        break;
      default:
        stop = true;
        break;
    }
  }
  align_.end(dst->room());
  total_ += produced;
  return produced;
}

// ---- compressed records ----

// One record being compressed: its blocks (a copy, so that the reader can
// go on filling its halves), and the outputs of the successive deflate
// calls, each into a fresh 1 MiB window, exactly as one thread working
// through a single 1 MiB output would make them.
class CBlockStreamWriter::Job : public Exec {
 public:
  static Ref<Job> create(u32 inCapacity, bool copyInput) {
    Ref<Job> j(new Job());
    j->deflate = DeflateFilter::create();
    if (!j->deflate) return nullptr;
    if (copyInput) {
      j->ownIn = static_cast<u8*>(Heap::alloc(inCapacity));
      if (!j->ownIn) return nullptr;
    }
    // The last window of 1 MiB may start at the end of the worst-case
    // output; what it does not fill is never touched.
    j->outCapacity = jobBytes(inCapacity, false) + kOutputBytes;
    if (j->outCapacity > kAllOnes32) return nullptr;
    j->out = static_cast<u8*>(Heap::alloc(static_cast<size_t>(j->outCapacity)));
    if (!j->out) return nullptr;
    j->pieces.reserve(8);
    return j;
  }
  ~Job() override {
    Heap::free(ownIn);
    Heap::free(out);
  }

  u32 run() override {
    compress();
    done->post();
    return 0;
  }

  void compress() {
    ok = true;
    pieces.clear();
    deflate->reset();
    const u8* ip = in;
    u32 inLen = inBytes;
    u64 used = 0;
    for (;;) {
      // Every call gets a whole 1 MiB window, so that the outputs split
      // where a single-buffer writer's would.
      if (outCapacity - used < kOutputBytes) {
        ok = false;
        return;
      }
      u8* op = out + used;
      u32 room = kOutputBytes;
      bool finishing = inLen == 0;
      if (!deflate->run(ip, inLen, op, room, finishing)) {
        ok = false;
        return;
      }
      u32 produced = kOutputBytes - room;
      pieces.push_back(produced);
      used += produced;
      // A finish that ended the stream leaves nothing further: the next
      // finish would produce no byte.
      if (finishing && deflate->streamEnded()) return;
    }
  }

  Ref<DeflateFilter> deflate;
  Ref<Sem> done = Sem::create(0);
  u8* ownIn = nullptr;
  const u8* in = nullptr;
  u32 inBytes = 0;
  u8* out = nullptr;
  u64 outCapacity = 0;
  std::vector<u32> pieces;
  u64 first = 0;
  u32 count = 0;
  bool ok = true;
  bool collected = true;  // no run outstanding

 private:
  Job() = default;
};

Ref<CBlockStreamWriter> CBlockStreamWriter::create(Ref<BlockDev> source, Ref<AreaEnumerator> blockList,
                                                   u64 offset, Ref<PMem> buffer, u32 errorMode,
                                                   Ref<BlockListListener> listener, u32 threads) {
  Ref<CBlockStreamWriter> w(new CBlockStreamWriter(std::move(source), std::move(blockList), offset,
                                                   std::move(buffer), errorMode, std::move(listener)));
  if (!w->valid() || !w->own_ || !w->setUp(threads)) return nullptr;
  return w;
}

u64 CBlockStreamWriter::jobBytes(u32 recordBytes, bool copyInput) noexcept {
  return (copyInput ? u64{recordBytes} : 0) + compressBound(recordBytes) + 64;
}

bool CBlockStreamWriter::setUp(u32 threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  u32 halfBytes = blocksPerBuffer() * blockSize();
  // Two records per thread keep every thread busy while the oldest one is
  // written out; that many is all the memory the writer ever holds. The
  // records in flight are bounded by their bytes, not by the machine's
  // cores: where two per thread do not fit, each thread has one and one
  // more is being written out.
  u32 slots = threads == 1 ? 1 : 2 * threads;
  if (threads > 1) {
    const u64 fit = std::max<u64>(kJobMemoryBytes / jobBytes(halfBytes, true), 2);
    if (slots > fit) {
      slots = static_cast<u32>(fit);
      threads = slots - 1;
      if (threads == 1) slots = 1;
    }
  }
  if (threads > 1) {
    pool_ = ThreadPool::create(threads);
    if (!pool_) slots = 1;
    poolThreads_ = pool_ ? threads : 0;
  }
  for (u32 i = 0; i < slots; ++i) {
    Ref<Job> j = Job::create(halfBytes, pool_ != nullptr);
    if (!j) {
      if (i == 0) return false;
      break;  // fewer records in flight
    }
    jobs_.push_back(j);
  }
  return true;
}

CBlockStreamWriter::~CBlockStreamWriter() {
  // The jobs still queued or running finish before the pool goes, so that
  // no compression thread outlives the writer's buffers' owner.
  for (Ref<Job>& j : jobs_) {
    if (!j->collected) {
      j->done->wait();
      j->collected = true;
    }
  }
  if (pool_) pool_->shutdown();
}

void CBlockStreamWriter::fail(const char* why) {
  elog(kLogError)->print("CBlockStreamWriter: ").print(why).endl();
  failed_ = true;
}

void CBlockStreamWriter::topUp() {
  const u32 slots = static_cast<u32>(jobs_.size());
  while (!listDone_ && inFlight_ < slots) {
    if (!next()) {
      listDone_ = true;
      if (readerFailed()) fail("the blocks cannot be read");
      return;
    }
    Area a = currentArea();
    Job& j = *jobs_[(head_ + inFlight_) % slots];
    j.first = a.first;
    j.count = a.count;
    j.inBytes = a.count * blockSize();
    ++inFlight_;
    j.collected = false;
    if (pool_) {
      Mem::copy(j.ownIn, a.data, j.inBytes);
      j.in = j.ownIn;
      pool_->submit(jobs_[(head_ + inFlight_ - 1) % slots]);
    } else {
      // One thread: compress straight from the reader's half before it is
      // handed back.
      j.in = a.data;
      j.run();
    }
  }
}

u32 CBlockStreamWriter::fill(void* data, u32 size) {
  own_->assign(data, size);
  return fill(own_);
}

u32 CBlockStreamWriter::fill(Ref<MemBuffer> dst) {
  if (!dst || failed_ || state_ == kDone) return 0;
  const u32 target = align_.begin(dst->room());
  const u32 slots = static_cast<u32>(jobs_.size());
  u32 produced = 0;
  bool stop = false;
  while (!stop && !failed_ && produced < target) {
    u32 room = target - produced;
    switch (state_) {
      case kStart:
        topUp();
        if (failed_) break;
        if (inFlight_ == 0) {
          elog(kLogWarning)->print("No block areas to store").endl();
          state_ = kEnd;
        } else {
          state_ = kHeader;
        }
        break;
      case kHeader: {
        if (room < kCompressedHeaderBytes) {
          stop = true;
          break;
        }
        Job& j = *jobs_[head_];
        if (!j.collected) {
          j.done->wait();
          j.collected = true;
        }
        if (!j.ok) {
          fail("compression failed");
          break;
        }
        u8 h[kCompressedHeaderBytes];
        buildCompressedHeader(h, j.first, j.count);
        reportProgress(total_ + produced, j.first);
        produced += dst->write(h, sizeof h);
        piece_ = 0;
        pieceOffset_ = 0;
        pieceBase_ = 0;
        state_ = kChunks;
        break;
      }
      case kChunks: {
        if (room <= kLengthBytes) {
          stop = true;
          break;
        }
        Job& j = *jobs_[head_];
        while (piece_ < j.pieces.size() && pieceOffset_ == j.pieces[piece_]) {
          pieceBase_ += j.pieces[piece_];
          ++piece_;
          pieceOffset_ = 0;
        }
        if (piece_ == j.pieces.size()) {
          // The record is complete: its slot takes the next buffer.
          head_ = (head_ + 1) % slots;
          --inFlight_;
          topUp();
          if (failed_) break;
          state_ = inFlight_ > 0 ? kHeader : kEnd;
          break;
        }
        u32 n = std::min(j.pieces[piece_] - pieceOffset_, room - kLengthBytes);
        u8 len[kLengthBytes];
        le::put32(len, n);
        produced += dst->write(len, sizeof len);
        u32 written = dst->write(j.out + pieceBase_ + pieceOffset_, n);
        produced += written;
        if (written < n) {
          elog(kLogFatal)->print("Couldn't write compressed data to the destination writer").endl();
          stop = true;
          break;
        }
        pieceOffset_ += n;
        break;
      }
      case kEnd:
        if (!writeEnd(*dst, room, holdEnd_ && blocksFailed() != 0, &endHeld_, &produced)) {
          stop = true;
          break;
        }
        state_ = kDone;
        break;
      default:
        stop = true;
        break;
    }
  }
  align_.end(dst->room());
  total_ += produced;
  return produced;
}

Ref<BlockStreamProducer> createBlockStreamWriter(Ref<BlockDev> source, Ref<AreaEnumerator> blockList, u64 offset,
                                                 Ref<PMem> buffer, u32 errorMode, bool compressed,
                                                 Ref<BlockListListener> listener) {
  if (compressed)
    return CBlockStreamWriter::create(std::move(source), std::move(blockList), offset, std::move(buffer), errorMode,
                                      std::move(listener));
  return BlockStreamWriter::create(std::move(source), std::move(blockList), offset, std::move(buffer), errorMode,
                                   std::move(listener));
}

}  // namespace Orvane14
