#include "imaging/tasks/imagewriteplan.h"

#include "engine/enginelog.h"
#include "engine/io/blockviews.h"
#include "engine/io/pmemslice.h"
#include "engine/io/threadpool.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace {
// Below this the producers cannot place a record header and some data.
constexpr u32 kMinCacheBytes = 0x1000;

// What an area's device must have registered for the block-list reader: a
// slice is reached at its offset inside the memory it was cut from.
Ref<PMem> registeredMemory(const Ref<PMem>& buffer) {
  if (auto* slice = dynamic_cast<PMemSlice*>(buffer.get())) return slice->parent();
  return buffer;
}
}  // namespace

// Collects the index entries that a producer reports while it fills a
// buffer and hands them to the streams once that buffer is theirs: in fast
// mode the producer fills on a pool thread while the streams are still
// being written by others, so the streams are touched from one thread at a
// time only.
class ImageWritePlan::Fanout : public BlockListListener {
 public:
  explicit Fanout(u64 base) : base_(base) { pending_.reserve(64); }
  void reportProgress(u64 streamOffset, u64 firstBlock) override { pending_.push_back({base_ + streamOffset, firstBlock}); }
  void deliver(StreamSet& set) {
    for (const auto& [offset, block] : pending_)
      for (auto& s : set.streams) s->addIndexEntry(offset, block);
    pending_.clear();
  }

 private:
  u64 base_;  // where the producer's stream offset 0 lies in the stream
  std::vector<std::pair<u64, u64>> pending_;
};

namespace {
// 512-byte units as whole MiB, rounded up.
u64 mib(u64 units) { return units / 2048 + (units % 2048 != 0 ? 1 : 0); }
}  // namespace

u64 ImageWritePlan::requiredFreeUnits(u64 sectors, u32 blockSize) {
  const u64 bs = blockSize == 0 ? 512 : blockSize;
  if (sectors > kAllOnes64 / bs) return kAllOnes64;
  const u64 bytes = sectors * bs;
  const u64 units = bytes / 512 + (bytes % 512 != 0 ? 1 : 0);
  const u64 margin = units / 200;
  return units > kAllOnes64 - margin ? kAllOnes64 : units + margin;
}

ImageWritePlan::ImageWritePlan(Ref<ImageCopyTaskBase> task, Ref<BackupSettings> settings, Ref<BlockDev> sourceDevice,
                               Ref<PMem> transferBuffer, Ref<TList<Ref<ImageStore>>> targets)
    : task_(std::move(task)),
      settings_(std::move(settings)),
      sourceWindow_(WindowBlockDev::create(std::move(sourceDevice), false, 0, kAllOnes64)),
      transferBuffer_(std::move(transferBuffer)) {
  blockSize_ = sourceWindow_ && sourceWindow_->blockSize() != 0 ? sourceWindow_->blockSize() : 512;
  rescueMode_ = settings_->getBrisola();
  compressed_ = settings_->getCompression() != 0;
  const u32 n = task_->targetCount();
  writers_.resize(n);
  writeJobs_.resize(n);
  if (settings_->getPellow()) {
    pool_ = ThreadPool::create(n + 1);
    if (!pool_) elog(kLogWarning)->print("ImageWritePlan: no thread pool, writing on the task's thread").endl();
  }
  const u32 cache = settings_->getCacheSize();
  bool memory = cache >= kMinCacheBytes && transferBuffer_;
  for (u32 i = 0; memory && i < 2; ++i) {
    buffers_[i] = MemBuffer::create(cache);
    readJobs_[i] = CallJob::create([this, i](const Ref<Object>&) { return producer_->fill(buffers_[i]); }, nullptr);
    memory = buffers_[i] && readJobs_[i];
  }
  for (u32 i = 0; memory && i < n; ++i) {
    writeJobs_[i] = WriteAllJob::create();
    memory = writeJobs_[i] != nullptr;
  }
  if (!memory) {
    elog(kLogError)->print("ImageWritePlan: no transfer memory of ").print(cache).print(" bytes").endl();
    for (u32 i = 0; i < n; ++i)
      task_->refuseTarget(i, ImageError::SetupFailed, String::create("there is no memory for the transfer"));
    return;
  }
  openWriters(targets);
}

void ImageWritePlan::openWriters(const Ref<TList<Ref<ImageStore>>>& targets) {
  const u64 need = requiredFreeUnits(task_->sectorsToCopy(), blockSize_);
  bool logged = false;
  for (u32 i = 0; i < task_->targetCount(); ++i) {
    Ref<ImageStore> store = targets ? targets->get(i) : nullptr;
    if (!store || !store->factory()) {
      task_->refuseTarget(i, ImageError::SetupFailed, String::create("the image place cannot be reached"));
      continue;
    }
    // Checked before the image directory is made: a target without room
    // gets nothing written at all.
    const u64 free = store->factory()->freeSpace();
    if (free < need) {
      if (!logged) elog(kLogError)->print("Not enough free space on target(s)").endl();
      logged = true;
      task_->refuseTarget(i, ImageError::NoSpace,
                          String::create("there is not enough free space for the image: " + std::to_string(mib(need)) +
                                         " MiB needed, " + std::to_string(mib(free)) + " MiB free"));
      continue;
    }
    bool taken = false;
    writers_[i] = store->createImageWriter(settings_->getName(), compressed_, blockSize_, &taken);
    if (writers_[i]) continue;
    if (taken) {
      task_->refuseTarget(i, ImageError::ImageExists,
                          String::create("an image of that name is already there or being made there"));
    } else {
      task_->refuseTarget(i, ImageError::SetupFailed, String::create("the image cannot be made in its folder"));
    }
  }
}

void ImageWritePlan::setAllOrNothing() {
  for (const Ref<ImageDirectoryWriter>& w : writers_) {
    if (w) w->setAllOrNothing();
  }
}

void ImageWritePlan::commitImages() {
  for (u32 i = 0; i < writers_.size(); ++i) {
    if (!writers_[i]) continue;
    ImageTargetCounters& c = task_->target(i);
    if (c.failureCode.load() != 0 || c.writeErrors.load() != 0) continue;
    if (!writers_[i]->commit()) {
      elog(kLogError)->print("ImageWritePlan: the image of target ").print(i).print(" could not be finished").endl();
      c.writeErrors.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

Ref<ImageWritePlan> ImageWritePlan::create(Ref<ImageCopyTaskBase> task, Ref<BackupSettings> settings,
                                           Ref<BlockDev> sourceDevice, Ref<PMem> transferBuffer,
                                           Ref<TList<Ref<ImageStore>>> targets) {
  if (!task || !settings || !sourceDevice) return nullptr;
  return Ref<ImageWritePlan>(new ImageWritePlan(std::move(task), std::move(settings), std::move(sourceDevice),
                                                std::move(transferBuffer), std::move(targets)));
}

ImageWritePlan::~ImageWritePlan() {
  if (pool_) pool_->shutdown();
  // Streams of a rescue pass that never ran go as they are: without an end
  // marker and recorded incomplete.
  rescueList_.clear();
}

bool ImageWritePlan::usable(u32 target) const { return writers_[target] != nullptr; }

bool ImageWritePlan::anyUsable() const {
  for (const Ref<ImageDirectoryWriter>& w : writers_) {
    if (w) return true;
  }
  return false;
}

Ref<String> ImageWritePlan::nextStreamName() {
  // Every stream of the image needs a file of its own; a number drawn
  // twice would have two streams share one data file.
  for (;;) {
    Ref<String> name = StrConv::str(random_->next(0xFFFFFFFFu), 16);
    if (usedNames_.insert(name->str()).second) {
      names_.push_back(name);
      return name;
    }
  }
}

bool ImageWritePlan::collectWrites(StreamSet& set, bool retry) {
  if (!writesInFlight_) return true;
  writesInFlight_ = false;
  bool go = true;
  for (size_t k = 0; k < set.streams.size(); ++k) {
    const u32 t = set.targets[k];
    WriteAllJob& job = *writeJobs_[t];
    if (pool_) job.finished()->wait();
    ImageTargetCounters& c = task_->target(t);
    c.sectorsWritten.fetch_add(job.done() / blockSize_, std::memory_order_relaxed);
    while (go && retry && job.failed()) {
      c.failureCode.store(ImageError::TargetWaiting);
      task_->pause();
      if (task_->pausePoint()) {
        go = false;  // the others are still waited for: nothing may stay in flight
        break;
      }
      c.failureCode.store(0);
      const u32 before = job.done();
      job.run();  // goes on after the bytes already written
      job.finished()->wait();  // run posted it; keep the count balanced
      c.sectorsWritten.fetch_add((job.done() - before) / blockSize_, std::memory_order_relaxed);
    }
  }
  return go;
}

bool ImageWritePlan::pump(const Ref<BlockStreamProducer>& producer, Fanout& fanout, StreamSet& set) {
  const u64 baseDone = task_->sectorsDone();
  const u64 baseErrors = task_->readErrors();
  producer_ = producer;
  u32 cur = 0;
  bool ok = true;
  for (;;) {
    buffers_[cur]->setPosition(0);
    u32 n = 0;
    if (pool_) {
      pool_->submit(readJobs_[cur]);
      readJobs_[cur]->done()->wait();
      n = readJobs_[cur]->result();
    } else {
      n = producer->fill(buffers_[cur]);
    }
    if (!collectWrites(set, true)) {
      ok = false;
      break;
    }
    // The entries of the buffer just filled, now that no write is running.
    fanout.deliver(set);
    if (n == 0) break;
    const u8* data = buffers_[cur]->data();
    for (size_t k = 0; k < set.streams.size(); ++k) {
      WriteAllJob& job = *writeJobs_[set.targets[k]];
      job.setOutput(set.streams[k]);
      job.setData(data, n);
      if (pool_) {
        pool_->submit(writeJobs_[set.targets[k]]);
      } else {
        job.run();
        job.finished()->wait();  // run posted it; the pool path waits for the same post
      }
    }
    // Without a pool the jobs have run already; collectWrites only reads
    // their results (and retries), so "in flight" means "not yet counted".
    writesInFlight_ = true;
    cur ^= 1;
    task_->setSectorsDone(baseDone + producer->blocksRead());
    task_->setReadErrors(baseErrors + producer->blocksFailed());
    task_->setChunkBlocks(n / blockSize_);
    task_->countCycle();
    if (task_->pausePoint()) {
      ok = false;
      break;
    }
  }
  // Cancelled with writes outstanding: wait for them, retry nothing.
  if (pool_ && writesInFlight_) {
    for (size_t k = 0; k < set.streams.size(); ++k) writeJobs_[set.targets[k]]->finished()->wait();
  }
  writesInFlight_ = false;
  for (size_t k = 0; k < set.streams.size(); ++k) writeJobs_[set.targets[k]]->setOutput(nullptr);
  task_->setSectorsDone(baseDone + producer->blocksRead());
  task_->setReadErrors(baseErrors + producer->blocksFailed());
  producer_ = nullptr;
  return ok;
}

namespace {

// The blocks a producer handed on zero-filled because they could not be
// read: the image keeps how many and where.
UnreadableBlocks unreadableOf(const Ref<BlockStreamProducer>& producer) {
  UnreadableBlocks u;
  Ref<TList<BadRange>> bad = producer->badRanges();
  if (!bad) return u;
  u.count = totalRangeLength(bad->items());
  for (const BadRange& r : bad->items()) u.ranges.emplace_back(r.first, r.last);
  return u;
}

}  // namespace

bool ImageWritePlan::writeArea(const ImageArea& area) {
  if (!buffers_[0]) return false;
  if (!area.device || !area.usedAreas) {
    elog(kLogError)->print("ImageWritePlan: an area without a device or used ranges").endl();
    return false;
  }
  StreamSet set;
  for (u32 i = 0; i < task_->targetCount(); ++i) {
    if (!usable(i)) continue;
    Ref<ImageStreamOutput> s = writers_[i]->createStream(nextStreamName(), area.first, area.type);
    if (!s) {
      task_->target(i).failureCode.store(ImageError::SetupFailed);
      continue;
    }
    set.streams.push_back(std::move(s));
    set.targets.push_back(i);
  }
  if (set.streams.empty()) return false;

  // The producer reads through the device's registered transfer memory.
  area.device->setDmaMemory(registeredMemory(transferBuffer_));
  Ref<Fanout> fanout(new Fanout(0));
  Ref<BlockStreamProducer> producer = createBlockStreamWriter(
      area.device, area.usedAreas, 0, transferBuffer_,
      rescueMode_ ? BlockListReaderBase::kRecordErrors : BlockListReaderBase::kResolveErrors, compressed_, fanout);
  if (!producer) {
    // The streams stay in the header as incomplete.
    elog(kLogError)->print("ImageWritePlan: the area's blocks cannot be read").endl();
    for (u32 t : set.targets) task_->target(t).failureCode.store(ImageError::SetupFailed);
    return false;
  }
  if (rescueMode_) producer->setHoldEndOnFailure(true);
  const bool ok = pump(producer, *fanout, set);
  for (auto& s : set.streams) {
    s->setBlockCount(producer->blocksRead());
    s->setHighestBlock(producer->highestBlock());
    if (area.offsetProvider) s->addObject(area.offsetProvider);
  }
  if (!rescueMode_) {
    const UnreadableBlocks unreadable = unreadableOf(producer);
    for (auto& s : set.streams) s->setUnreadable(unreadable);
  }
  if (ok && producer->endHeld()) {
    Ref<TList<BadRange>> bad = producer->badRanges();
    RescueRecord r;
    r.window = area.device;
    r.failedRanges = ListAreaEnumerator::create(bad ? bad->items() : std::vector<BadRange>{});
    r.set = std::move(set);
    r.blocksWritten = producer->blocksRead();
    r.streamBytes = producer->totalBytes();
    rescueList_.push_back(std::move(r));
    return ok;
  }
  // Aborted, or the stream could not be finished: the streams go
  // incomplete, so that a reader of the image knows.
  closeStreams(set, ok && producer->complete() && !producer->streamFailed());
  return ok;
}

void ImageWritePlan::closeStreams(StreamSet& set, bool complete) {
  for (size_t k = 0; k < set.streams.size(); ++k) {
    if (complete) set.streams[k]->setComplete();
    // The last part, the index and the descriptor go out here; a target
    // that cannot take them has an image that does not hold what was read.
    if (!set.streams[k]->close()) {
      elog(kLogError)->print("ImageWritePlan: a stream of target ").print(set.targets[k]).print(" could not be finished").endl();
      task_->target(set.targets[k]).writeErrors.fetch_add(1, std::memory_order_relaxed);
    }
  }
  set = StreamSet{};
}

void ImageWritePlan::rescuePass() {
  if (rescueList_.empty()) return;
  const u64 savedToCopy = task_->sectorsToCopy();
  const u64 savedDone = task_->sectorsDone();
  task_->setState(ImageTaskState::Rescue);
  task_->setSectorsDone(0);
  task_->setReadErrors(0);
  u64 total = 0;
  for (const RescueRecord& r : rescueList_) total += totalRangeLength(r.failedRanges->ranges());
  task_->setSectorsToCopy(total);
  bool go = true;
  for (RescueRecord& r : rescueList_) {
    if (!go) break;
    r.window->setDmaMemory(registeredMemory(transferBuffer_));
    // The blocks read again continue the stream where the first pass ended
    // it, before the end marker, and are listed in the index like any.
    Ref<Fanout> fanout(new Fanout(r.streamBytes));
    Ref<BlockStreamProducer> producer = createBlockStreamWriter(r.window, r.failedRanges, 0, transferBuffer_,
                                                                BlockListReaderBase::kResolveErrors, false, fanout);
    if (!producer) {
      elog(kLogError)->print("ImageWritePlan: the rescue pass cannot read the area").endl();
      closeStreams(r.set, false);
      continue;
    }
    go = pump(producer, *fanout, r.set);
    // What the second reading could not get either is stored as zeros.
    const UnreadableBlocks unreadable = unreadableOf(producer);
    for (auto& s : r.set.streams) {
      s->setBlockCount(r.blocksWritten + producer->blocksRead());
      s->setUnreadable(unreadable);
    }
    closeStreams(r.set, go && producer->complete() && !producer->streamFailed());
  }
  rescueList_.clear();
  task_->setSectorsToCopy(savedToCopy);
  task_->setSectorsDone(savedDone);
}

}  // namespace Orvane14
