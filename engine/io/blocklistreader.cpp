#include "engine/io/blocklistreader.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "engine/enginelog.h"
#include "engine/io/pmemslice.h"

namespace Orvane14 {

void mergeBadRange(std::vector<BadRange>& list, const BadRange& range) {
  // "Touches": the ranges overlap or one starts right after the other ends,
  // computed without last + 1, which wraps for the last block.
  auto touches = [](const BadRange& a, const BadRange& b) {  // a.first <= b.first
    return a.tag == b.tag && a.tag2 == b.tag2 && (b.first <= a.last || b.first - a.last == 1);
  };
  auto pos = std::upper_bound(list.begin(), list.end(), range.first,
                              [](u64 first, const BadRange& r) { return first < r.first; });
  size_t i = static_cast<size_t>(pos - list.begin());
  if (i > 0 && touches(list[i - 1], range)) {
    BadRange& prev = list[i - 1];
    prev.last = std::max(prev.last, range.last);
    // The grown range may now reach the ones after it.
    while (i < list.size() && touches(prev, list[i])) {
      prev.last = std::max(prev.last, list[i].last);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), range);
  BadRange& cur = list[i];
  while (i + 1 < list.size() && touches(cur, list[i + 1])) {
    cur.last = std::max(cur.last, list[i + 1].last);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i + 1));
  }
}

namespace {

// One half of the transfer buffer.
struct BufferRecord {
  u8* data = nullptr;
  u32 count = 0;
  u64 first = 0;
  u32 transferOffset = 0;  // the half's offset inside `buffer`
  bool end = false;
};

}  // namespace

// The reading thread's body and everything it touches. The owner and the
// thread share it; the owner's destructor stops the thread before it lets go.
class BlockListReaderBase::Worker : public Exec {
 public:
  Worker(Ref<BlockDev> src, Ref<AreaEnumerator> list, u64 off, Ref<PMem> buf, u32 mode, u32 bs, u32 perBuffer)
      : source(std::move(src)),
        blockList(std::move(list)),
        offset(off),
        buffer(std::move(buf)),
        errorMode(mode),
        blockSize(bs),
        blocksPerBuffer(perBuffer),
        lock(Mon::create()),
        filledSem(Sem::create(0)),
        freeSem(Sem::create(2)) {
    // A slice reaches the device's registered memory at its own offset.
    if (auto* slice = dynamic_cast<PMemSlice*>(buffer.get())) bufferOffset = slice->offset();
    for (u32 i = 0; i < 2; ++i) {
      records[i].transferOffset = i * blockSize * blocksPerBuffer;
      records[i].data = buffer->addr(records[i].transferOffset);
      freeList.push_back(&records[i]);
    }
  }

  u32 run() override {
    {
      Mon::Guard g(lock);
      bad.clear();
    }
    BlockArea range;  // unset: no range yet
    u64 nextStart = 0;
    bool rangeLeft = false;  // blocks of `range` from nextStart still to read
    for (;;) {
      if (stopping()) return 0;
      freeSem->wait();
      if (stopping()) return 0;
      BufferRecord* r;
      {
        Mon::Guard g(lock);
        r = freeList.back();
        freeList.pop_back();
      }
      if (!rangeLeft) {
        if (!nextRange(&range)) {
          r->end = true;
          r->count = 0;
          Mon::Guard g(lock);
          filled.push_back(r);
          filledSem->post();
          return 0;
        }
        nextStart = range.first;
        rangeLeft = true;
      }
      u64 start = nextStart;
      // Blocks left in the range, less one, so that a range up to the last
      // block number does not wrap.
      u64 restLessOne = range.last - start;
      u32 n = restLessOne >= blocksPerBuffer - 1 ? blocksPerBuffer : static_cast<u32>(restLessOne) + 1;
      if (static_cast<u64>(n) - 1 == restLessOne) {
        rangeLeft = false;
      } else {
        nextStart = start + n;
      }

      u32 good = readRange(start, n, r->transferOffset);
      // Mode 0 hands every block out at its place, the failed ones zeroed.
      u32 handed = errorMode == kResolveErrors ? n : good;
      read.fetch_add(handed, std::memory_order_relaxed);
      failedBlocks.fetch_add(n - good, std::memory_order_relaxed);
      if (handed > 0) {
        u64 top = start + offset + (handed - 1);  // bounded: readRange refused blocks past the 64-bit range
        if (top > highest.load(std::memory_order_relaxed)) highest.store(top, std::memory_order_relaxed);
      }
      r->count = handed;
      r->first = start;
      r->end = false;
      Mon::Guard g(lock);
      filled.push_back(r);
      filledSem->post();
    }
  }

  bool stopping() const noexcept { return stop.load(std::memory_order_acquire) || Thd::cancelled(); }

  // The next range of the list that holds blocks; ranges that are unset or
  // reversed are a fault of the list, logged and passed over.
  bool nextRange(BlockArea* out) {
    for (;;) {
      BlockArea a;
      if (!blockList->next(&a)) return false;
      if (a.isUnset() || a.first > a.last) {
        elog(kLogError)->print("BlockListReaderBase: invalid block range ").hex().print(a.first).print(" - ").print(a.last).endl();
        continue;
      }
      *out = a;
      return true;
    }
  }

  void addBad(u64 first, u64 last) {
    Mon::Guard g(lock);
    mergeBadRange(bad, BadRange{first, last, 0, 0});
  }

  // Reads n >= 1 blocks from relative block `block` into the half at
  // `transferOffset`; answers how many of them were read.
  u32 readRange(u64 block, u32 n, u32 transferOffset) {
    u64 abs = 0;
    u64 absLast = 0;
    if (__builtin_add_overflow(block, offset, &abs) || __builtin_add_overflow(abs, u64{n} - 1, &absLast)) {
      // No device has these blocks.
      if (errorMode == kResolveErrors) {
        std::memset(buffer->addr(transferOffset), 0, static_cast<size_t>(n) * blockSize);
        addBad(abs, abs + std::min<u64>(kAllOnes64 - abs, u64{n} - 1));
      } else if (errorMode == kRecordErrors) {
        addBad(abs, abs + std::min<u64>(kAllOnes64 - abs, u64{n} - 1));
      }
      return 0;
    }
    u32 result = source->readDma(abs, n, bufferOffset + transferOffset);
    if (result >= n) return n;
    if (errorMode == kResolveErrors) {
      if (n == 1 || stopping()) {
        // A block that cannot be read is handed out as zeros, never as what
        // the buffer held before.
        std::memset(buffer->addr(transferOffset), 0, static_cast<size_t>(n) * blockSize);
        addBad(abs, absLast);
        return 0;
      }
      u32 half = n / 2;
      u32 second = readRange(block + half, n - half, transferOffset + blockSize * half);
      u32 first = readRange(block, half, transferOffset);
      return first + second;
    }
    if (errorMode == kRecordErrors) addBad(abs + result, absLast);
    return result;
  }

  Ref<BlockDev> source;
  Ref<AreaEnumerator> blockList;
  const u64 offset;
  Ref<PMem> buffer;
  u32 bufferOffset = 0;
  const u32 errorMode;
  const u32 blockSize;
  const u32 blocksPerBuffer;

  Ref<Mon> lock;
  Ref<Sem> filledSem;
  Ref<Sem> freeSem;
  BufferRecord records[2];
  std::deque<BufferRecord*> filled;     // under lock
  std::vector<BufferRecord*> freeList;  // under lock
  std::vector<BadRange> bad;            // under lock

  std::atomic<u64> read{0};
  std::atomic<u64> highest{0};
  std::atomic<u64> failedBlocks{0};
  std::atomic<bool> stop{false};
};

Ref<BlockListReaderBase> BlockListReaderBase::create(Ref<BlockDev> source, Ref<AreaEnumerator> blockList,
                                                     u64 offset, Ref<PMem> buffer, u32 errorMode,
                                                     Ref<BlockListListener> listener) {
  Ref<BlockListReaderBase> r(new BlockListReaderBase(std::move(source), std::move(blockList), offset,
                                                     std::move(buffer), errorMode, std::move(listener)));
  return r->valid() ? r : nullptr;
}

BlockListReaderBase::BlockListReaderBase(Ref<BlockDev> source, Ref<AreaEnumerator> blockList, u64 offset,
                                         Ref<PMem> buffer, u32 errorMode, Ref<BlockListListener> listener)
    : listener_(std::move(listener)) {
  if (!source || !blockList || !buffer) return;
  blockSize_ = source->blockSize();
  if (blockSize_ == 0) return;
  blocksPerBuffer_ = buffer->size() / blockSize_ / 2;
  if (blocksPerBuffer_ == 0) return;
  worker_ = Ref<Worker>(new Worker(std::move(source), std::move(blockList), offset, std::move(buffer), errorMode,
                                   blockSize_, blocksPerBuffer_));
}

bool BlockListReaderBase::valid() const noexcept { return worker_ != nullptr; }

BlockListReaderBase::~BlockListReaderBase() {
  if (!thread_) return;
  worker_->stop.store(true, std::memory_order_release);
  thread_->cancel();
  worker_->freeSem->post();
  thread_->wait(Thd::kNoLimit);
}

bool BlockListReaderBase::next() {
  if (ended_ || !worker_) return false;
  Worker& w = *worker_;
  if (!thread_) {
    thread_ = Thd::create(worker_, 8, 0x10000, String::create("BlockListReaderBase::next"));
    if (!thread_ || !thread_->start()) {
      elog(kLogError)->print("BlockListReaderBase: cannot start its thread").endl();
      thread_ = nullptr;
      failed_ = true;
      ended_ = true;
      return false;
    }
  } else {
    Mon::Guard g(w.lock);
    w.freeList.push_back(w.filled.front());
    w.filled.pop_front();
    w.freeSem->post();
  }
  w.filledSem->wait();
  Mon::Guard g(w.lock);
  if (w.filled.front()->end) {
    ended_ = true;
    return false;
  }
  return true;
}

BlockListReaderBase::Area BlockListReaderBase::currentArea() {
  if (!worker_ || !thread_) return {};
  Mon::Guard g(worker_->lock);
  if (worker_->filled.empty()) return {};
  const BufferRecord* r = worker_->filled.front();
  return Area{r->data, r->count, r->first};
}

void BlockListReaderBase::reportProgress(u64 streamOffset, u64 firstBlock) {
  if (listener_) listener_->reportProgress(streamOffset, firstBlock);
}

u64 BlockListReaderBase::blocksRead() { return worker_ ? worker_->read.load(std::memory_order_relaxed) : 0; }
u64 BlockListReaderBase::highestBlock() { return worker_ ? worker_->highest.load(std::memory_order_relaxed) : 0; }
u64 BlockListReaderBase::blocksFailed() {
  return worker_ ? worker_->failedBlocks.load(std::memory_order_relaxed) : 0;
}

Ref<TList<BadRange>> BlockListReaderBase::badRanges() {
  Ref<TList<BadRange>> list = TList<BadRange>::create();
  if (!worker_) return list;
  Mon::Guard g(worker_->lock);
  list->items() = worker_->bad;
  return list;
}

}  // namespace Orvane14
