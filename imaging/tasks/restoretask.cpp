// The restore task: its object and worker, the reading of the image, the
// copy and verify passes over the transfer ring, the report of what the
// verify found, and the post-processing that makes every target usable.
// The plan and the back ends that open the image are restoreplan.cpp.
#include "imaging/tasks/restoretask.h"

#include <algorithm>
#include <cstring>

#include "engine/clone/transferring.h"
#include "engine/enginelog.h"
#include "engine/ext/ext2filesystem.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/mediumdevice.h"
#include "engine/fs/volumeinfo.h"
#include "engine/io/blockviews.h"
#include "engine/io/threadpool.h"
#include "engine/partition/bootsector.h"
#include "engine/partition/disk.h"
#include "engine/partition/mbr.h"
#include "engine/partition/parttypes.h"
#include "imaging/streams/blockstreamreader.h"
#include "imaging/tasks/blockjobs.h"
#include "platform/stream/emb.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

// The device through which a restore writes a target. A volume whose
// offset starts no partition of its drive (free space, where the restore
// makes a new partition) is reached through a window that ends before the
// next partition, so that nothing past the free space can be written.
Ref<BlockDev> openTargetDevice(const Ref<Medium>& medium, u64* freeSpaceSectors) {
  *freeSpaceSectors = 0;
  Ref<BlockDev> dev = openMediumDevice(medium, true);
  if (dev || !medium || !medium->device() || medium->volumeOffset() == kAllOnes64) return dev;
  Ref<BlockDev> drive = medium->device();
  const u64 offset = medium->volumeOffset();
  if (offset >= drive->blockCount()) return nullptr;
  u64 end = drive->blockCount();
  Ref<Disk> disk = Disk::create(drive, String::create());
  if (disk) {
    for (u32 i = 0;; ++i) {
      Ref<Partition> p = disk->partition(i);
      if (!p) break;
      if (p->isExtended()) continue;
      const u64 s = p->startSector();
      const u64 n = p->blockCount();
      if (s <= offset && offset < s + n) return nullptr;  // inside a partition that is not its own
      if (s > offset && s < end) end = s;
      // The sector of a logical partition's extended boot record is not
      // free space either.
      if (p->isLogical()) {
        const u64 t = p->tableSector();
        if (t == offset) return nullptr;
        if (t > offset && t < end) end = t;
      }
    }
  }
  *freeSpaceSectors = end - offset;
  return WindowBlockDev::create(drive, true, offset, end - offset);
}

// Switches a block-stream reader between the two halves of the reading
// buffer.
class SwitchSink : public BlockSink {
 public:
  explicit SwitchSink(u32 blockSize) : blockSize_(blockSize) {}
  void setTarget(StreamBlockCache* cache) noexcept { cache_ = cache; }
  bool deliver(u64 block, const Ref<InMemBuffer>& src) override { return cache_ && cache_->deliver(block, src); }
  u32 blockSize() override { return blockSize_; }

 private:
  StreamBlockCache* cache_ = nullptr;
  u32 blockSize_;
};

}  // namespace

// ---------------------------------------------------------------- reading

// Reads the planned areas one after another into two halves of a buffer:
// while the blocks of one half are written (or compared), the next half is
// filled, on the pool in fast mode. A stream is read through to its end
// marker; one that is damaged, ends early or holds fewer blocks than its
// descriptor says is counted as read errors of the task.
class ImageRestoreTask::Reader : public Exec {
 public:
  // `ring` counts what cannot be read; it outlives the reading (the pass
  // stops the reader before its ring goes).
  Reader(ImageRestoreTask& task, TransferRing& ring, u8* memory, u32 bytes, Ref<ThreadPool> pool)
      : task_(task), ring_(ring), pool_(std::move(pool)), sink_(new SwitchSink(task.blockSize_)) {
    const u32 bs = task.blockSize_;
    const u32 half = bytes / 2 / bs * bs;
    if (half >= bs) {
      caches_[0] = StreamBlockCache::create(memory, half, bs);
      caches_[1] = StreamBlockCache::create(memory + half, half, bs);
    }
    reader_ = BlockStreamReader::create(sink_);
  }
  bool usable() const { return caches_[0] && caches_[1] && reader_; }

  // The next filled half and the area plan its blocks belong to; false at
  // the end of the reading (or on cancellation of the task). The half
  // handed out before is no longer in use when this is called.
  bool next(StreamBlockCache** half, const RestoreAreaPlan** area) {
    for (;;) {
      if (task_.isCancelled()) return finish();
      if (!started_) {
        if (!openNext()) return finish();
        expect_ = 0;
        startFill(0);
      }
      StreamBlockCache* filled = caches_[expect_].get();
      if (inFlight_) {
        waitFill();
      } else {
        filled->reset();  // nothing more was read: the stream has ended
      }
      if (filled->filled() == 0) {
        closeArea();
        started_ = false;
        continue;
      }
      // The other half fills while this one is used.
      const u32 other = 1 - expect_;
      if (!streamEnded_) startFill(other);
      expect_ = other;
      *half = filled;
      *area = &task_.areaPlans_[areaIndex_];
      return true;
    }
  }

  // The fill of one half: stream bytes into the reader until the half is
  // full or the stream has ended.
  u32 run() override {
    StreamBlockCache* cache = caches_[filling_].get();
    cache->reset();
    sink_->setTarget(cache);
    while (!reader_->atEnd() && !reader_->failed()) {
      if (inputEnded_) {
        // Blocks still staged in the reader go out; the missing end marker
        // shows as a reader that is not at its end.
        const u32 before = cache->filled();
        reader_->push(nullptr, 0);
        if (cache->filled() == before || cache->filled() == cache->slotCount()) break;
        continue;
      }
      Ref<InMemBuffer> window;
      stream_->getData(window, kAllOnes32);
      if (!window) {
        inputEnded_ = true;
        continue;
      }
      if (window->size() == 0) {
        stream_->consume(0);
        inputEnded_ = true;
        continue;
      }
      const u32 offered = window->size();
      const u32 took = reader_->push(window);
      stream_->consume(took);
      if (took < offered && !reader_->atEnd() && !reader_->failed()) break;  // the half is full
      if (cache->filled() == cache->slotCount()) break;
    }
    delivered_ += cache->filled();
    if (reader_->atEnd() || reader_->failed() || (inputEnded_ && cache->filled() == 0)) streamEnded_ = true;
    done_->post();
    return 0;
  }

  ~Reader() override { finish(); }

  // Waits for a fill still running; called before the pool is shut down,
  // which would drop a fill that is only queued.
  void stop() { finish(); }

 private:
  bool openNext() {
    while (++areaIndex_ < task_.areaPlans_.size()) {
      const RestoreAreaPlan& a = task_.areaPlans_[areaIndex_];
      bool any = false;
      for (const RestoreTargetEntry& e : a.targets) any = any || e.copy;
      if (!any) continue;
      stream_ = task_.image_->openStream(a.streamIndex);
      if (!stream_ || !stream_->hasInput()) {
        elog(kLogError)->print("Couldn't open stream ").print(a.streamIndex).endl();
        ring_.unread(a.blockCount);
        continue;
      }
      reader_->reset();
      reader_->setBlockLimit(a.highestBlock + 1);
      delivered_ = 0;
      inputEnded_ = false;
      streamEnded_ = false;
      started_ = true;
      return true;
    }
    return false;
  }

  void closeArea() {
    if (!stream_) return;
    const RestoreAreaPlan& a = task_.areaPlans_[areaIndex_];
    const bool whole = reader_->atEnd() && !reader_->failed() && delivered_ == a.blockCount;
    if (!whole && !task_.isCancelled()) {
      const u64 missing = a.blockCount > delivered_ ? a.blockCount - delivered_ : 1;
      elog(kLogError)->print("Stream ").print(a.streamIndex).print(" of the image is damaged or cut short: ")
          .print(delivered_).print(" of ").print(a.blockCount).print(" blocks read").endl();
      ring_.unread(missing);
    }
    stream_ = nullptr;
  }

  void startFill(u32 half) {
    filling_ = half;
    inFlight_ = true;
    if (pool_) {
      pool_->submit(Ref<Exec>(this));
    } else {
      run();
    }
  }
  void waitFill() {
    while (!done_->wait(250)) {
    }
    inFlight_ = false;
  }
  bool finish() {
    if (inFlight_) {
      while (!done_->wait(250)) {
      }
      inFlight_ = false;
    }
    if (stream_) closeArea();
    return false;
  }

  ImageRestoreTask& task_;
  TransferRing& ring_;
  Ref<ThreadPool> pool_;
  Ref<SwitchSink> sink_;
  Ref<StreamBlockCache> caches_[2];
  Ref<BlockStreamReader> reader_;
  Ref<ImageStreamVolume> stream_;
  Ref<Sem> done_ = Sem::create(0);
  size_t areaIndex_ = static_cast<size_t>(-1);
  u64 delivered_ = 0;
  u32 expect_ = 0;   // the half that the next call hands out
  u32 filling_ = 0;
  bool started_ = false;
  bool inFlight_ = false;
  bool inputEnded_ = false;
  bool streamEnded_ = false;
};

// ---------------------------------------------------------------- the task

class ImageRestoreTask::ProgressSinkImpl : public ProgressSink {
 public:
  explicit ProgressSinkImpl(Ref<ImageRestoreTask> task) : task_(std::move(task)) {}
  void setTotal(u32 total) override { task_->setSectorsToCopy(total); }
  u32 total() override { return narrow(task_->sectorsToCopy()); }
  void setDone(u32 done) override { task_->setSectorsDone(done); }
  u32 done() override { return narrow(task_->sectorsDone()); }

 private:
  static u32 narrow(u64 v) noexcept { return v >= kAllOnes32 ? kAllOnes32 : static_cast<u32>(v); }
  Ref<ImageRestoreTask> task_;
};

Ref<ImageRestoreTask> ImageRestoreTask::create(Ref<RestoreSettings> settings, u32 element,
                                               std::vector<Ref<PMemSlice>> slices, Ref<TList<Ref<Medium>>> targets,
                                               Ref<ImageFile> image) {
  if (!settings || !targets || targets->count() == 0 || !image || !image->hasHeader() ||
      slices.size() != targets->count()) {
    return nullptr;
  }
  for (const Ref<PMemSlice>& s : slices)
    if (!s) return nullptr;
  return Ref<ImageRestoreTask>(
      new ImageRestoreTask(std::move(settings), element, std::move(slices), std::move(targets), std::move(image)));
}

ImageRestoreTask::ImageRestoreTask(Ref<RestoreSettings> settings, u32 element, std::vector<Ref<PMemSlice>> slices,
                                   Ref<TList<Ref<Medium>>> targets, Ref<ImageFile> image)
    : ImageCopyTaskBase(targets->count(), settings->getErrorThreshold()),
      image_(std::move(image)),
      settings_(std::move(settings)),
      element_(element),
      transferSlices_(std::move(slices)) {
  areaInfoList_ = settings_->getAreaInfoList();
  blockSize_ = image_->header()->originalSectorSize();
  const u32 n = targets->count();
  targetDevices_.resize(n);
  targetPlans_.resize(n);
  for (u32 t = 0; t < n; ++t) {
    Ref<Medium> m = targets->get(t);
    RestoreTargetPlan& tp = targetPlans_[t];
    tp.medium = m;
    tp.wholeDrive = m && m->volumeOffset() == kAllOnes64;
    u64 freeSectors = 0;
    targetDevices_[t] = openTargetDevice(m, &freeSectors);
    Ref<BlockDev>& dev = targetDevices_[t];
    // A target of another block size cannot take the image's blocks.
    if (!dev || dev->blockSize() != blockSize_) {
      elog(kLogError)->print("Target ").print(t).print(" cannot be written with blocks of ").print(blockSize_)
          .print(" bytes").endl();
      dev = nullptr;
      refuseTarget(t, ImageError::SetupFailed,
                   String::create("the target cannot be written with the image's blocks of " +
                                  std::to_string(blockSize_) + " bytes"));
      continue;
    }
    dev->setDmaMemory(transferSlices_[t]->parent());
  }
}

ImageRestoreTask::~ImageRestoreTask() { releaseTargets(); }

bool ImageRestoreTask::verifyEnabled() { return settings_ && settings_->getVerify(); }
u32 ImageRestoreTask::chunkBytes() { return settings_ ? settings_->getCacheSize() : 0; }

void ImageRestoreTask::releaseTargets() {
  for (Ref<BlockDev>& d : targetDevices_)
    if (d) d->setDmaMemory(nullptr);
  targetDevices_.clear();
  transferSlices_.clear();
}

void ImageRestoreTask::releaseAfterAbort() { releaseTargets(); }

void ImageRestoreTask::failTarget(u32 t, u64 blocks) {
  target(t).writeErrors.fetch_add(blocks == 0 ? 1 : blocks, std::memory_order_relaxed);
}

u32 ImageRestoreTask::run() {
  setVerifyRunning(false);
  setCopyPassDone(false);
  setState(ImageTaskState::Preparing);
  // Planned already when the task was made; a second run plans again.
  {
    std::lock_guard<std::mutex> g(findingsLock_);
    findings_.clear();
  }
  const bool planned = plannedAtSetup_ ? planOk_ : plan();
  plannedAtSetup_ = false;
  if (planned && !isCancelled() && anyTarget()) {
    setState(ImageTaskState::Copying);
    copyPass();
    if (!isCancelled()) setCopyPassDone(true);
    if (settings_->getVerify() && !isCancelled()) {
      setSectorsDone(0);
      setState(ImageTaskState::Verifying);
      verifyPass();
    }
    if (!isCancelled()) {
      setState(ImageTaskState::PostProcessing);
      postProcess();
    }
    reportMismatches();
  }
  // What the targets hold back goes to the media before the end is
  // reported; a target that cannot take it has lost writes.
  for (u32 t = 0; t < targetDevices_.size(); ++t) {
    if (targetDevices_[t] && !targetDevices_[t]->flush()) {
      elog(kLogError)->print("Target ").print(t).print(" could not be flushed").endl();
      failTarget(t, 1);
    }
  }
  // The devices are let go of before the task reports itself done, so that
  // a caller who sees it finished may use the targets at once.
  releaseTargets();
  settleRefusal();
  setState(ImageTaskState::Done);
  return 0;
}
bool ImageRestoreTask::anyTarget() const {
  for (const Ref<BlockDev>& d : targetDevices_) {
    if (d) return true;
  }
  return false;
}

// ---------------------------------------------------------------- the ring

// The restore's counters and wait points, as the transfer ring moves them:
// the wait point after a filled half is the task's pause point (which also
// sleeps when the throttle is due, counted by the throttle step before
// it), and a verify read that fails counts as a verify error too.
class ImageRestoreTask::Ledger final : public TransferLedger {
 public:
  explicit Ledger(ImageRestoreTask& task) : task_(task) {}
  bool waitPoint() override { return !task_.pausePoint(); }
  void throttle() override { task_.countCycle(); }
  bool takes(u32 target) override { return !task_.targetFailed(target); }
  void wrote(u32 target, u64 blocks, u64 position) override {
    ImageTargetCounters& c = task_.target(target);
    c.sectorsWritten.fetch_add(blocks, std::memory_order_relaxed);
    c.targetPosition.store(position, std::memory_order_relaxed);
  }
  void unwritten(u32 target, u64 blocks) override {
    task_.target(target).writeErrors.fetch_add(blocks, std::memory_order_relaxed);
  }
  void unread(u64 blocks) override { task_.setReadErrors(task_.readErrors() + blocks); }
  void unreadBack(u32 target, u64 blocks) override {
    task_.target(target).verifyReadErrors.fetch_add(blocks, std::memory_order_relaxed);
    differ(target, blocks);
  }
  void differ(u32 target, u64 blocks) override {
    task_.target(target).verifyErrors.fetch_add(blocks, std::memory_order_relaxed);
  }
  void advance(u64 blocks) override { task_.setSectorsDone(task_.sectorsDone() + blocks); }

 private:
  ImageRestoreTask& task_;
};

namespace {

// One writing (or reading) window per target over the area's own sectors:
// a block is clipped to its area on the target, so a corrupt block number
// or an area cut short never reaches the sectors of its neighbours.
struct AreaWindows {
  explicit AreaWindows(u32 targets) : windows(targets), jobs(targets) {}

  // The windows and jobs of `next`, when it is not the area they are for
  // already; a target that does not take the area gets none.
  void enter(const RestoreAreaPlan* next, const std::vector<Ref<BlockDev>>& devices,
             const std::vector<Ref<PMemSlice>>& slices, bool writable) {
    if (next == area) return;
    area = next;
    for (u32 t = 0; t < windows.size(); ++t) {
      windows[t] = nullptr;
      jobs[t] = nullptr;
      const RestoreTargetEntry& e = area->targets[t];
      if (!e.copy || !devices[t]) continue;
      windows[t] = WindowBlockDev::create(devices[t], writable, e.first, e.last - e.first + 1);
      if (windows[t]) windows[t]->setDmaMemory(slices[t]->parent());
      jobs[t] = BlockTransferJob::create(windows[t]);
    }
  }

  std::vector<Ref<BlockDev>> windows;
  std::vector<Ref<BlockTransferJob>> jobs;
  const RestoreAreaPlan* area = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- copy pass

// Each filled half of the reading buffer is one slice of the ring: its runs
// go to every target that takes the area, all targets at once on the pool
// in fast mode, each straight from where the run was read.
void ImageRestoreTask::copyPass() {
  const u32 n = targetCount();
  if (transferSlices_.empty()) return;
  Ref<ThreadPool> pool = settings_->getPellow() ? ThreadPool::create(n + 1) : nullptr;
  const Ref<PMemSlice>& readSlice = transferSlices_[0];
  Ledger ledger(*this);
  TransferRing ring(2, n, ledger);  // the reader's two halves
  Ref<Reader> reader(new Reader(*this, ring, readSlice->base(), readSlice->size(), pool));
  if (!reader->usable()) {
    elog(kLogError)->print("No reading buffer for the restore").endl();
    for (u32 t = 0; t < n; ++t) failTarget(t, 0);
    if (pool) pool->shutdown();
    return;
  }
  AreaWindows w(n);
  StreamBlockCache* half = nullptr;
  const RestoreAreaPlan* area = nullptr;
  while (reader->next(&half, &area)) {
    w.enter(area, targetDevices_, transferSlices_, true);
    u8* data;
    u64 first;
    u32 count;
    u32 lastRun = 0;
    while (half->nextRun(&data, &first, &count)) {
      const u32 memoryOffset = readSlice->offset() + static_cast<u32>(data - readSlice->base());
      for (u32 t = 0; t < n; ++t) {
        if (!w.jobs[t] || !ring.takes(t)) continue;
        w.jobs[t]->setUpWrite(first, count, memoryOffset, area->targets[t].mapping);
        TransferRing::launch(pool.get(), w.jobs[t]);
      }
      u32 most = 0;
      for (u32 t = 0; t < n; ++t) {
        if (!w.jobs[t] || !ring.takes(t)) continue;
        TransferRing::await(w.jobs[t]->doneSignal());
        ring.settleWrite(t, first, count, w.jobs[t]->done(), w.jobs[t]->skipped());
        most = std::max(most, w.jobs[t]->done() + w.jobs[t]->skipped());
      }
      ring.advance(most);
      lastRun = count;
    }
    if (lastRun) setChunkBlocks(lastRun);
    if (!ring.endSlice()) break;
  }
  reader->stop();
  if (pool) pool->shutdown();
}

// ---------------------------------------------------------------- verify pass

// The same reading of the image, into memory of its own; every target
// that takes the area reads each run back into its slice, where it is
// compared with what the image holds.
void ImageRestoreTask::verifyPass() {
  const u32 n = targetCount();
  if (transferSlices_.empty()) return;
  Ref<ThreadPool> pool = settings_->getPellow() ? ThreadPool::create(2 * n) : nullptr;
  // The image is read into memory of its own: the targets are read back
  // into their slices, which every run must fit.
  u32 sliceBytes = kAllOnes32;
  for (const Ref<PMemSlice>& s : transferSlices_) sliceBytes = std::min(sliceBytes, s->size());
  std::vector<u8> buffer(u64{sliceBytes} * 2);
  Ledger ledger(*this);
  TransferRing ring(2, n, ledger);  // the reader's two halves
  Ref<Reader> reader(new Reader(*this, ring, buffer.data(), static_cast<u32>(buffer.size()), pool));
  if (!reader->usable()) {
    if (pool) pool->shutdown();
    return;
  }
  std::vector<Ref<BlockCompareJob>> compares(n);
  for (u32 t = 0; t < n; ++t) {
    compares[t] = BlockCompareJob::create();
    const Ref<PMemSlice>& s = transferSlices_[t];
    StdIO::stdOutPrinter()->print("s.pmem ").print(t).print(" padr = ").hex().print(s->physAddr()).print(" vadr = ")
        .hex().print(s->virtAddr()).print(" size = ").hex().print(s->size()).endl();
  }
  AreaWindows w(n);
  StreamBlockCache* half = nullptr;
  const RestoreAreaPlan* area = nullptr;
  const u32 bs = blockSize_;
  while (reader->next(&half, &area)) {
    w.enter(area, targetDevices_, transferSlices_, false);
    u8* data;
    u64 first;
    u32 count;
    while (half->nextRun(&data, &first, &count)) {
      for (u32 t = 0; t < n; ++t) {
        if (!w.jobs[t]) continue;
        const Ref<PMemSlice>& s = transferSlices_[t];
        w.jobs[t]->setUpRead(first, count, s->offset(), area->targets[t].mapping, s->base(), data);
        TransferRing::launch(pool.get(), w.jobs[t]);
      }
      u32 most = 0;
      for (u32 t = 0; t < n; ++t) {
        if (!w.jobs[t]) continue;
        TransferRing::await(w.jobs[t]->doneSignal());
        const u32 read = w.jobs[t]->done() + w.jobs[t]->skipped();
        const u32 unread = count - std::min(count, read);
        if (unread > 0) {
          ring.unreadBack(t, unread);
          // The blocks that failed, for the report: read again one by one.
          const RestoreTargetEntry& e = area->targets[t];
          std::vector<u8> one(bs);
          u64 lo = kAllOnes64, hi = 0;
          for (u32 k = 0; k < count; ++k) {
            u64 sector = 0;
            if (!targetSector(e, first + k, &sector) || sector > e.last) continue;
            if (targetDevices_[t]->read(sector, 1, one.data()) == 1) continue;
            lo = std::min<u64>(lo, k);
            hi = k;
          }
          if (lo != kAllOnes64) noteMismatch(t, *area, first + lo, hi - lo + 1, true);
        } else {
          const u8* back = transferSlices_[t]->base();
          compares[t]->setUp(data, back, count * bs);
          compares[t]->run();
          if (!compares[t]->equal()) {
            ring.differ(t, w.jobs[t]->done());
            // The blocks that differ, for the report: from the first to the
            // last of this run.
            u32 lo = count, hi = 0;
            for (u32 k = 0; k < count; ++k) {
              if (std::memcmp(data + size_t{k} * bs, back + size_t{k} * bs, bs) == 0) continue;
              lo = std::min(lo, k);
              hi = k;
            }
            if (lo < count) noteMismatch(t, *area, first + lo, hi - lo + 1, false);
          }
        }
        most = std::max(most, read);
      }
      ring.advance(most);
    }
    if (!ring.endSlice()) break;
  }
  reader->stop();
  if (pool) pool->shutdown();
  if (!isCancelled()) setVerifyRunning(true);
}

// ---------------------------------------------------------------- verify report

namespace {

// At most this many differences are kept and named; the counters hold
// them all.
constexpr size_t kMismatchesNamed = 16;
// A volume whose walk has visited this many entries without finding the
// sector is not searched further.
constexpr u32 kEntriesSearched = 100000;
constexpr u32 kDepthSearched = 64;

// The file of `info` (a volume) that holds `sector` of the volume, or null.
Ref<String> fileHolding(VolumeInfoBase& info, const Ref<String>& path, u64 sector, u32 depth, u32* budget) {
  Ref<NameEnumerator> names = info.openDirectory(path);
  if (!names || depth > kDepthSearched) return nullptr;
  for (u32 i = 0; *budget > 0; ++i) {
    Ref<String> name = names->name(i);
    if (!name) break;
    --*budget;
    if (name->view().empty() || name->equals(".") || name->equals("..")) continue;
    Ref<String> child = path->concat("/")->concat(name);
    if (info.openDirectory(child)) {
      if (Ref<String> found = fileHolding(info, child, sector, depth + 1, budget)) return found;
      continue;
    }
    u32 error = 0;
    Ref<TList<SectorRun>> runs = info.fileExtents(child, &error);
    for (u32 r = 0; runs && r < runs->count(); ++r) {
      const SectorRun run = runs->get(r);
      if (sector >= run.start && sector - run.start < run.count) return child;
    }
  }
  return nullptr;
}

}  // namespace

bool ImageRestoreTask::targetSector(const RestoreTargetEntry& e, u64 block, u64* sector) {
  s64 delta = 0;
  if (e.mapping) {
    const OffsetMapping m = e.mapping->map(block);
    if (m.delta == OffsetProvider::kNotCopied || m.count == 0) return false;
    delta = m.delta;
  }
  if (delta < 0 && block < static_cast<u64>(-(delta + 1)) + 1) return false;
  const u64 at = delta < 0 ? block - (static_cast<u64>(-(delta + 1)) + 1) : block + static_cast<u64>(delta);
  if (at > kAllOnes64 - e.first) return false;
  *sector = e.first + at;
  return true;
}

void ImageRestoreTask::noteMismatch(u32 t, const RestoreAreaPlan& area, u64 block, u64 blocks, bool unread) {
  if (mismatches_.size() >= kMismatchesNamed || areaPlans_.empty()) return;
  // Where the block lies on the target, through the area's map.
  u64 sector = area.targets[t].first + block;
  targetSector(area.targets[t], block, &sector);
  mismatches_.push_back({t, static_cast<size_t>(&area - areaPlans_.data()), sector, blocks, unread});
}

void ImageRestoreTask::reportMismatches() {
  Ref<CharPrinter> out = StdIO::stdOutPrinter();
  for (const Mismatch& m : mismatches_) {
    if (m.area >= areaPlans_.size() || m.target >= targetDevices_.size()) continue;
    const RestoreAreaPlan& a = areaPlans_[m.area];
    const RestoreTargetEntry& e = a.targets[m.target];
    std::string line = "Verify error on target " + std::to_string(m.target) + ": " + std::to_string(m.blocks) +
                       (m.blocks == 1 ? " block" : " blocks") + " from sector " + std::to_string(m.sector) +
                       (m.unread ? " could not be read back" : " differ from the image");
    const bool volume = a.streamType == 2 || a.streamType == 3;
    line += volume ? ", in the volume at sector " + std::to_string(e.first)
                   : ", in the raw sectors from sector " + std::to_string(e.first);
    line += " (stream " + std::to_string(a.streamIndex) + " of the image)";
    Ref<BlockDev> device = targetDevices_[m.target];
    if (volume && device && m.sector >= e.first && m.sector <= e.last) {
      Ref<BlockDev> window = WindowBlockDev::create(device, false, e.first, e.last - e.first + 1);
      Ref<VolumeInfo> info = window ? VolumeInfo::createFromDevice(window) : nullptr;
      if (Ref<VolumeInfoBase> walk = refCast<VolumeInfoBase>(info)) {
        u32 budget = kEntriesSearched;
        if (Ref<String> file = fileHolding(*walk, String::create(), m.sector - e.first, 0, &budget)) {
          line += ", in the file ";
          line += file->view();
        }
      }
    }
    elog(kLogError)->print(String::create(line)).endl();
    out->print(String::create(line)).endl();
    std::lock_guard<std::mutex> g(findingsLock_);
    findings_.push_back(std::move(line));
  }
  mismatches_.clear();
}

std::vector<std::string> ImageRestoreTask::verifyFindings() {
  std::lock_guard<std::mutex> g(findingsLock_);
  return findings_;
}

// ---------------------------------------------------------------- post-processing

void ImageRestoreTask::postProcess() {
  const u64 toCopy = sectorsToCopy();
  const u64 done = sectorsDone();
  std::vector<Ref<RunOnce<bool, u32>>> jobs;
  for (u32 t = 0; t < targetCount(); ++t) {
    if (!targetDevices_[t]) continue;
    if (target(t).writeErrors.load(std::memory_order_relaxed) >= errorThreshold()) continue;
    Ref<RunOnce<bool, u32>> job = RunOnce<bool, u32>::create(Ref<ImageRestoreTask>(this),
                                                             &ImageRestoreTask::postProcessTarget, t);
    if (job) {
      jobs.push_back(job);
    } else {
      postProcessTarget(t);
    }
  }
  for (const auto& j : jobs) {
    while (!j->thread()->wait(250)) {
    }
  }
  setSectorsToCopy(toCopy);
  setSectorsDone(done);
}

namespace {

// The type of the partition a restore makes in free space, and of the link
// entries of the extended boot records it rewrites.
constexpr u8 kNewPartitionType = 0x07;
constexpr u8 kLinkType = 0x05;

// The geometry of the CHS bytes of the entries a restore writes; a sector
// past cylinder 1023 gets the geometry's last address, which tells every
// reader to use the entry's LBA fields.
constexpr u32 kEntryHeads = 16;
constexpr u32 kEntrySectorsPerTrack = 63;

// The file system the engine finds on `device`, looked at through a
// read-only view: the probe never writes.
FileSystemType probedType(const Ref<BlockDev>& device) {
  Ref<BlockDev> view = WindowBlockDev::create(device, false, 0, kAllOnes64);
  Ref<FileSystem> fs = view ? probeFileSystem(view) : Ref<FileSystem>();
  return fs ? fs->fileSystemType() : kFsNone;
}

}  // namespace

bool ImageRestoreTask::postProcessTarget(u32 t) {
  RestoreTargetPlan& tp = targetPlans_[t];
  Ref<BlockDev> dev = targetDevices_[t];
  if (!dev || !tp.medium) return false;
  Ref<BlockDev> drive = tp.medium->device();
  const bool withAreaInfo = areaInfoList_ != nullptr;
  bool ok = true;
  if (tp.wholeDrive && tp.partMan && !tp.partMan->commit()) {
    elog(kLogError)->print("The partition table could not be written on target ").print(t).endl();
    failTarget(t, 1);
    return false;
  }
  u8 sector0[kMbrSectorBytes];
  std::vector<u8> block(drive->blockSize() < kMbrSectorBytes ? kMbrSectorBytes : drive->blockSize());
  if (drive->read(0, 1, block.data()) != 1) {
    elog(kLogError)->print("Couldn't read sector 0 of target ").print(t).endl();
    failTarget(t, 1);
    return false;
  }
  std::memcpy(sector0, block.data(), kMbrSectorBytes);
  bool modified = false;
  if (!tp.wholeDrive) {
    if (tp.createPrimary) {
      // An entry holds 32-bit sector numbers: a partition past their reach
      // is not entered, rather than entered wrongly.
      if (tp.newPartitionStart >= kMbrSectorReach || tp.newPartitionSectors >= kMbrSectorReach ||
          tp.newPartitionStart + tp.newPartitionSectors > kMbrSectorReach || tp.newPartitionSectors == 0) {
        elog(kLogError)->print("The new partition of target ").print(t).print(" does not fit the partition table")
            .endl();
        failTarget(t, 1);
        ok = false;
      } else {
        u8* entries = mbrEntries(sector0);
        bool anyActive = false;
        u32 freeEntry = kMbrEntryCount;
        for (u32 i = 0; i < kMbrEntryCount; ++i) {
          const MbrEntry e = mbrEntryAt(entries, i);
          if (e.type() != 0 && e.bootIndicator() == kBootActive) anyActive = true;
          if (e.type() == 0 && freeEntry == kMbrEntryCount) freeEntry = i;
        }
        if (freeEntry == kMbrEntryCount) {
          elog(kLogError)->print("No free entry for the new partition of target ").print(t).endl();
          failTarget(t, 1);
          ok = false;
        } else {
          MbrEntry e = mbrEntryAt(entries, freeEntry);
          e.setBootIndicator(anyActive ? 0 : kBootActive);
          e.setType(kNewPartitionType);
          e.setStart(static_cast<u32>(tp.newPartitionStart));
          e.setCount(static_cast<u32>(tp.newPartitionSectors));
          e.setChsOf(0, kEntryHeads, kEntrySectorsPerTrack);
          putMbrEntry(entries, freeEntry, e);
          setBootSignature(sector0);
          modified = true;
        }
      }
    }
  } else {
    // A code area of zeros holds no boot loader, whatever the signature
    // says: a table committed for this restore has just set it.
    bool empty = true;
    for (u32 i = 0; i < kMbrBootCodeBytes && empty; ++i) empty = sector0[i] == 0;
    if (empty) {
      if (Ref<EmbFile> code = EmbFile::open(String::create("__bootload.mbr.13.com"))) {
        std::memcpy(sector0, code->data(), std::min<u32>(code->size(), kMbrBootCodeBytes));
      }
      setBootSignature(sector0);
      modified = true;
    }
    // Only a table that came with the restored boot area is the source's
    // and may name partitions that were not restored; a volume restored to
    // sector 0 brought its boot sector, which holds no table.
    bool tableRestored = false;
    for (const RestoreAreaPlan& a : areaPlans_)
      tableRestored = tableRestored || (a.streamIndex == 0 && a.streamStart == 0 && a.streamType != 2 &&
                                        a.streamType != 3 && a.targets[t].copy);
    if (!withAreaInfo && tableRestored) {
      std::vector<u64> starts;
      for (const RestoreAreaPlan& a : areaPlans_) {
        if ((a.streamType == 2 || a.streamType == 3) && a.targets[t].copy) starts.push_back(a.targets[t].first);
      }
      if (!pruneRestoredPartitionTable(starts, mbrEntries(sector0), drive)) {
        elog(kLogError)->print("The partition table of target ").print(t).print(" could not be pruned").endl();
        failTarget(t, 1);
        ok = false;
      }
      modified = true;
    }
  }
  if (modified) {
    std::memcpy(block.data(), sector0, kMbrSectorBytes);
    if (drive->write(0, 1, block.data()) != 1) {
      elog(kLogError)->print("Couldn't write sector 0 of target ").print(t).endl();
      failTarget(t, 1);
      return false;
    }
  }

  Ref<Disk> disk = tp.wholeDrive ? Disk::create(drive, String::create()) : nullptr;
  const bool hasPartitions = disk && disk->partition(0);
  if (!hasPartitions) {
    if (areaPlans_.empty()) return ok;
    for (const RestoreAreaPlan& a : areaPlans_) {
      const RestoreTargetEntry& e = a.targets[t];
      if (!e.copy) continue;
      Ref<BlockDev> window = WindowBlockDev::create(dev, true, e.first, e.last - e.first + 1);
      const u64 volume = tp.medium->volumeOffset() == kAllOnes64 ? 0 : tp.medium->volumeOffset();
      ok = fixupAndResize(t, e, window, volume + e.first, withAreaInfo) && ok;
      break;  // the first area restored holds the volume
    }
    return ok;
  }
  if (hasDynamicDiskPartition(disk)) return ok;
  for (const RestoreAreaPlan& a : areaPlans_) {
    const RestoreTargetEntry& e = a.targets[t];
    if (!e.copy || !(a.streamType == 2 || a.streamType == 3)) continue;
    elog(kLogInfo)->print("Resizing area no. ").hex().print(a.streamIndex).endl();
    Ref<Partition> p = disk->partitionAt(e.first);
    if (!p) {
      elog(kLogWarning)->print("Couldn't find partition at address ").hex().print(e.first).endl();
      continue;
    }
    Ref<BlockDev> window = WindowBlockDev::create(p, true, 0, kAllOnes64);
    ok = fixupAndResize(t, e, window, p->startSector(), withAreaInfo) && ok;
  }
  return ok;
}

bool ImageRestoreTask::fixupAndResize(u32 t, const RestoreTargetEntry& e, const Ref<BlockDev>& window,
                                      u64 volumeStart, bool withAreaInfo) {
  if (!window) return false;
  if (e.fixup && !e.fixup->fixupTarget(window, Ref<ProgressSink>(new ProgressSinkImpl(Ref<ImageRestoreTask>(this))))) {
    elog(kLogError)->print("Fix-up failed on target ").print(t).print(" at ").hex().print(e.first).endl();
    failTarget(t, 1);
    return false;
  }
  if (withAreaInfo && !resizeRestoredArea(window, e.last - e.first + 1, targetPlans_[t].medium->name(), volumeStart)) {
    elog(kLogError)->print("Resizing failed on target ").print(t).print(" at sector ").hex().print(volumeStart).endl();
    failTarget(t, 1);
    return false;
  }
  // A volume restored to another start than it was imaged from would boot
  // from its old place: its boot sector learns where it now lies. Only on
  // a target that took every block and compared equal; any other is left
  // as the copy left it.
  const ImageTargetCounters& c = target(t);
  if (c.writeErrors.load(std::memory_order_relaxed) != 0 || c.verifyErrors.load(std::memory_order_relaxed) != 0 ||
      c.failureCode.load(std::memory_order_relaxed) != 0) {
    return true;
  }
  if (bootsector::setVolumeStart(*window, probedType(window), volumeStart) == bootsector::VolumeStartResult::kFailed) {
    elog(kLogError)->print("The boot sector on target ").print(t).print(" at sector ").hex().print(volumeStart)
        .print(" could not be given its start").endl();
    failTarget(t, 1);
    return false;
  }
  return true;
}

bool ImageRestoreTask::resizeRestoredArea(const Ref<BlockDev>& device, u64 sectors, const Ref<String>& deviceName,
                                          u64 offset) {
  if (!device) return true;
  elog(kLogInfo)->print("Resizing to ").hex().print(sectors).endl();
  Ref<FileSystem> fs = probeFileSystem(device);
  // A raw area, or a volume that has its size already (a FAT volume whose
  // repair laid it out for the target), needs nothing.
  if (!fs || fs->fileSystemType() < 0 || fs->sizeSectors() == sectors) return true;
  if (fs->fileSystemType() == kFsFat12) return true;
  u32 done = 0;
  u32 total = 0;
  const s32 type = fs->fileSystemType();
  bool ok;
  if (type == kFsExt2 || type == kFsExt3 || type == kFsExt4) {
    if (!deviceName || deviceName->length() == 0) {
      elog(kLogWarning)->print("Cannot resize Ext2 due to missing device mapping!").endl();
      return false;
    }
    ok = resizeExtVolume(fs, sectors, &done, &total, deviceName, offset);
  } else {
    ok = fs->resize(sectors, &done, &total);
  }
  return ok;
}

bool ImageRestoreTask::pruneRestoredPartitionTable(const std::vector<u64>& restored, u8* entries,
                                                   const Ref<BlockDev>& device) {
  auto isRestored = [&](u64 start) { return std::find(restored.begin(), restored.end(), start) != restored.end(); };
  bool ok = true;
  u32 i = 0;
  while (i < kMbrEntryCount) {
    const MbrEntry entry = mbrEntryAt(entries, i);
    bool keep = true;
    if (entry.type() == 0) {
      ++i;
      continue;
    }
    const u64 start = entry.start();
    if (isExtendedPartitionType(entry.type())) {
      // Walk the chain; keep the logical partitions that were restored and
      // link the kept records to one another. An extended boot record uses
      // its first entry for its logical partition and its second for the
      // link to the next record.
      const u32 bs = device ? device->blockSize() : 0;
      struct Logical {
        u64 ebr;
        u64 start;
        u64 count;
        std::vector<u8> record;
      };
      std::vector<Logical> kept;
      u32 seen = 0;
      u64 ebr = start;
      for (u32 guard = 0; device && bs >= kMbrSectorBytes && guard < 256 && ebr != 0; ++guard) {
        std::vector<u8> rec(bs);
        if (ebr >= device->blockCount() || device->read(ebr, 1, rec.data()) != 1) {
          ok = false;
          break;
        }
        if (!hasBootSignature(rec.data())) break;
        const MbrEntry data = mbrEntryAt(mbrEntries(rec.data()), 0);
        const MbrEntry link = mbrEntryAt(mbrEntries(rec.data()), 1);
        if (data.type() != 0) {
          ++seen;
          const u64 logicalStart = ebr + data.start();
          if (isRestored(logicalStart)) kept.push_back({ebr, logicalStart, data.count(), rec});
        }
        const u64 next = isExtendedPartitionType(link.type()) ? start + link.start() : 0;
        if (next <= ebr) break;  // chains only run forward
        ebr = next;
      }
      if (kept.empty()) {
        keep = false;
      } else if (kept.size() < seen) {
        // The first record stays at the extended partition's start; the
        // others stay where they were. Each data entry counts from its own
        // record, each link from the extended partition's start.
        kept.front().ebr = start;
        for (size_t k = 0; k < kept.size(); ++k) {
          u8* table = mbrEntries(kept[k].record.data());
          MbrEntry data = mbrEntryAt(table, 0);
          data.setStart(static_cast<u32>(kept[k].start - kept[k].ebr));
          putMbrEntry(table, 0, data);
          for (u32 j = 1; j < kMbrEntryCount; ++j) putMbrEntry(table, j, MbrEntry{});
          if (k + 1 < kept.size()) {
            const Logical& nx = kept[k + 1];
            const u64 span = nx.start + nx.count - nx.ebr;
            MbrEntry link;
            link.setType(kLinkType);
            link.setStart(static_cast<u32>(nx.ebr - start));
            link.setCount(static_cast<u32>(span));
            link.setChsOf(start, kEntryHeads, kEntrySectorsPerTrack);
            putMbrEntry(table, 1, link);
          }
          if (device->write(kept[k].ebr, 1, kept[k].record.data()) != 1) ok = false;
        }
      }
    } else {
      keep = isRestored(start);
    }
    if (keep) {
      ++i;
      continue;
    }
    for (u32 j = i; j + 1 < kMbrEntryCount; ++j) {
      elog(kLogTrace)->print("Copying from ").print(j + 1).print(" to ").print(j).endl();
      putMbrEntry(entries, j, mbrEntryAt(entries, j + 1));
    }
    putMbrEntry(entries, kMbrEntryCount - 1, MbrEntry{});
    // The same index is looked at again; an emptied table ends the walk.
    bool rest = false;
    for (u32 j = i; j < kMbrEntryCount; ++j) rest = rest || mbrEntryAt(entries, j).type() != 0;
    if (!rest) break;
  }
  return ok;
}

}  // namespace Orvane14
