#include "imaging/tasks/streamverifier.h"

#include <algorithm>

#include "engine/enginelog.h"

namespace Orvane14 {

struct StreamVerifier::Target {
  u32 index = 0;  // in the task's target order
  Ref<ImageStreamVolume> stream;
  Ref<StreamBlockCache> cache;
  Ref<BlockStreamReader> reader;
  Ref<StreamPushJob> push;
  Ref<BlockCompareJob> compare;
  Ref<InMemBuffer> window = InMemBuffer::create();
  bool ended = false;     // the stream has no more blocks
  bool comparing = false;  // its compare job for the current block is out
};

Ref<StreamVerifier> StreamVerifier::create(Ref<ImageCopyTaskBase> task, Ref<BackupSettings> settings,
                                           Ref<BlockDev> sourceDevice, Ref<PMem> transferBuffer,
                                           Ref<TList<Ref<ImageStore>>> targets) {
  if (!task || !settings || !sourceDevice || !transferBuffer || !targets) return nullptr;
  const u32 bs = sourceDevice->blockSize();
  if (bs == 0 || transferBuffer->size() < bs) return nullptr;
  Ref<StreamVerifier> v(new StreamVerifier(task, settings, bs, transferBuffer));
  for (const Ref<ImageStore>& s : *targets) v->images_.push_back(s ? s->openImage(settings->getName()) : nullptr);
  if (settings->getPellow()) {
    v->pool_ = ThreadPool::create(2 * std::max<u32>(1, targets->count()));
    if (!v->pool_) elog(kLogWarning)->print("StreamVerifier: no thread pool, verifying on the task's thread").endl();
  }
  return v;
}

StreamVerifier::StreamVerifier(Ref<ImageCopyTaskBase> task, Ref<BackupSettings> settings, u32 blockSize,
                               Ref<PMem> buffer)
    : task_(std::move(task)), settings_(std::move(settings)), blockSize_(blockSize), buffer_(std::move(buffer)) {}

StreamVerifier::~StreamVerifier() {
  if (pool_) pool_->shutdown();
}

void StreamVerifier::verifyArea(const ImageArea& area) {
  if (!ok_) return;
  const bool usedOnly = (area.type == kImageAreaPartition || area.type == kImageAreaBootPartition) &&
                        settings_->getSkipUnused();
  if (!area.usedAreas || !area.device) {
    ok_ = false;
    return;
  }
  area.usedAreas->reset(usedOnly);
  elog(kLogInfo)->print("Verifying stream no. ").hex().print(streamCount_).endl();
  const u32 cacheBytes = std::max(settings_->getCacheSize(), blockSize_);
  std::vector<Target> targets;
  for (u32 i = 0; i < images_.size(); ++i) {
    // A target that has no image (its writing failed) has nothing to verify.
    if (!images_[i] || i >= task_->targetCount()) continue;
    Target t;
    t.index = i;
    t.stream = images_[i]->openStream(streamCount_);
    t.cache = StreamBlockCache::create(cacheBytes, blockSize_);
    t.reader = t.cache ? BlockStreamReader::create(t.cache) : nullptr;
    t.compare = BlockCompareJob::create();
    if (!t.stream || !t.reader) {
      elog(kLogError)->print("Stream ").hex().print(streamCount_).print(" of target ").hex().print(i)
          .print(" cannot be read").endl();
      t.ended = true;
    } else {
      t.reader->setBlockLimit(area.device->blockCount());
      t.push = StreamPushJob::create(t.reader, t.stream);
    }
    targets.push_back(std::move(t));
  }
  ok_ = compareArea(area, targets);
  ++streamCount_;
}

bool StreamVerifier::nextStored(Target& t, u64* number, const u8** data) {
  while (!t.ended) {
    if (t.cache->nextBlock(*t.window, number)) {
      *data = t.window->current();
      return true;
    }
    if (t.reader->atEnd() || t.reader->failed()) break;
    t.cache->reset();
    if (pool_) {
      pool_->submit(t.push);
      t.push->done()->wait();
    } else {
      t.push->run();
    }
    // Nothing taken and nothing delivered: the data file has no more bytes.
    if (t.push->result() == 0 && t.cache->filled() == 0) break;
  }
  t.ended = true;
  return false;
}

void StreamVerifier::readChunk(const Ref<BlockDev>& device, u64 b, u32 n) {
  bad_.assign(n, 0);
  u8* mem = buffer_->base();
  u32 got = device->read(b, n, mem);
  if (got >= n) return;
  // Block by block after the first failure, so that each unreadable block
  // is counted once and every readable one is still compared.
  for (u32 i = got; i < n; ++i) {
    if (device->read(b + i, 1, mem + u64{i} * blockSize_) == 1) continue;
    bad_[i] = 1;
    task_->setReadErrors(task_->readErrors() + 1);
    for (u32 k = 0; k < task_->targetCount(); ++k) task_->target(k).verifyErrors.fetch_add(1, std::memory_order_relaxed);
  }
}

void StreamVerifier::countLacking(Target& t, u64 blocks) {
  if (blocks == 0) return;
  ImageTargetCounters& c = task_->target(t.index);
  c.verifyReadErrors.fetch_add(blocks, std::memory_order_relaxed);
  c.verifyErrors.fetch_add(blocks, std::memory_order_relaxed);
}

bool StreamVerifier::compareArea(const ImageArea& area, std::vector<Target>& targets) {
  const u64 deviceBlocks = area.device->blockCount();
  const u32 chunkMax = std::max<u32>(1, buffer_->size() / blockSize_);
  bool complete = true;
  for (Target& t : targets) {
    if (t.ended) complete = false;
  }
  BlockArea range;
  while (area.usedAreas->next(&range)) {
    if (range.last < range.first || range.first >= deviceBlocks) continue;
    const u64 last = std::min(range.last, deviceBlocks - 1);
    u64 chunkFirst = 0;
    u32 chunkBlocks = 0;
    for (u64 b = range.first; b <= last; ++b) {
      if (b < chunkFirst || b >= chunkFirst + chunkBlocks) {
        if (task_->pausePoint()) return false;
        const u32 n = static_cast<u32>(std::min<u64>(chunkMax, last - b + 1));
        readChunk(area.device, b, n);
        chunkFirst = b;
        chunkBlocks = n;
        task_->setChunkBlocks(n);
        task_->countCycle();
      }
      const u32 at = static_cast<u32>(b - chunkFirst);
      const u8* source = buffer_->base() + u64{at} * blockSize_;
      // Every target's stored block is handed to its compare job first (in
      // fast mode they run side by side), then the answers are counted.
      for (Target& t : targets) {
        t.comparing = false;
        u64 number = 0;
        const u8* stored = nullptr;
        if (!nextStored(t, &number, &stored)) {
          // The stream ended before the used ranges did: every block it
          // lacks from here on is a verify read error of this target.
          complete = false;
          countLacking(t, 1);
          continue;
        }
        if (number != b) {
          ImageTargetCounters& c = task_->target(t.index);
          c.verifyReadErrors.fetch_add(1, std::memory_order_relaxed);
          c.verifyErrors.fetch_add(1, std::memory_order_relaxed);
        }
        // An unreadable source block was counted for every target when it
        // was read; its stored copy is passed over, not compared.
        if (bad_[at]) continue;
        t.compare->setUp(source, stored, blockSize_);
        t.comparing = true;
        if (pool_) {
          pool_->submit(t.compare);
        } else {
          t.compare->run();
        }
      }
      for (Target& t : targets) {
        if (!t.comparing) continue;
        if (pool_) t.compare->doneSignal()->wait();
        if (!t.compare->equal()) task_->target(t.index).verifyErrors.fetch_add(1, std::memory_order_relaxed);
      }
      task_->setSectorsDone(task_->sectorsDone() + 1);
    }
  }
  if (!complete) elog(kLogError)->print("Stream ").hex().print(streamCount_).print(" ended before its area").endl();
  return complete;
}

}  // namespace Orvane14
