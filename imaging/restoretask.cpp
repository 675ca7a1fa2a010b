#include "imaging/restoretask.h"

#include <algorithm>
#include <cstring>

#include "bootrepair/bootsectorio.h"
#include "engine/clone/multisparsatask.h"
#include "engine/clone/postprocess_ext.h"
#include "engine/enginelog.h"
#include "engine/fat/fatoffsetprovider.h"
#include "engine/fs/arealist.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/volumeinfo.h"
#include "engine/io/blockviews.h"
#include "engine/io/cachedblockdev.h"
#include "engine/io/threadpool.h"
#include "engine/le.h"
#include "engine/partition/disk.h"
#include "engine/partition/mbr.h"
#include "engine/partition/parttypes.h"
#include "imaging/blockjobs.h"
#include "imaging/blockstreamreader.h"
#include "imaging/fataccessor.h"
#include "imaging/imaginglog.h"
#include "imaging/loopback.h"
#include "imaging/w32accessor.h"
#include "platform/core/emb.h"
#include "platform/text/stdio.h"
#include "platform/win32/w32filesys.h"

namespace Orvane14 {

namespace {

constexpr u32 kStreamTypeSector = 4;
constexpr u32 kSlotAlignment = 0x1000;
constexpr u32 kLoopbackFileBytes = 0x7FFFFFFF;
constexpr u32 kSector0Bytes = 512;
constexpr u32 kTableOffset = 446;
constexpr u32 kEntryBytes = 16;
constexpr u32 kBootCodeBytes = 440;
constexpr u64 kMbrReach = u64{1} << 32;

u32 roundDown(u32 v, u32 unit) noexcept { return v - v % unit; }

// The first block of a stream (block 0 of its area), when the stream holds
// it. `out` gets `bytes` bytes of it.
bool readFirstBlock(const Ref<ImageStreamVolume>& stream, u32 blockSize, u8* out, u32 bytes) {
  if (!stream || bytes > blockSize) return false;
  Ref<StreamBlockCache> cache = StreamBlockCache::create(blockSize, blockSize);
  Ref<BlockStreamReader> reader = cache ? BlockStreamReader::create(cache) : nullptr;
  if (!reader) return false;
  // A stream's first record comes within its first windows; a stream that
  // has not delivered its first block after this many is not read further.
  for (u32 round = 0; round < 64 && cache->filled() == 0 && !reader->atEnd() && !reader->failed(); ++round) {
    Ref<InMemBuffer> window;
    stream->getData(window, 0x10000);
    if (!window) return false;
    if (window->size() == 0) {
      stream->consume(0);
      reader->push(nullptr, 0);
      break;
    }
    const u32 took = reader->push(window);
    stream->consume(took);
  }
  Ref<InMemBuffer> block = InMemBuffer::create();
  u64 number = kAllOnes64;
  if (!cache->nextBlock(*block, &number) || number != 0) return false;
  std::memcpy(out, block->data(), bytes);
  return true;
}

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
  Reader(ImageRestoreTask& task, u8* memory, u32 bytes, Ref<ThreadPool> pool)
      : task_(task), pool_(std::move(pool)), sink_(new SwitchSink(task.blockSize_)) {
    const u32 bs = task.blockSize_;
    const u32 half = roundDown(bytes / 2, bs);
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
        task_.setReadErrors(task_.readErrors() + a.blockCount);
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
      task_.setReadErrors(task_.readErrors() + missing);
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

void ImageRestoreTask::planAtSetup() {
  planOk_ = plan();
  plannedAtSetup_ = true;
}

bool ImageRestoreTask::anyTarget() const {
  for (const Ref<BlockDev>& d : targetDevices_) {
    if (d) return true;
  }
  return false;
}

// ---------------------------------------------------------------- the plan

bool ImageRestoreTask::plan() {
  areaPlans_.clear();
  const u32 n = targetCount();
  Ref<ImageHeader> header = image_->header();
  // An image that was not finished, or whose streams say they are not
  // whole, is refused before anything is written.
  bool complete = header->streamCount() > 0;
  for (u32 i = 0; i < header->streamCount(); ++i) {
    Ref<StreamDescriptor> d = header->stream(i);
    if (!d || d->incomplete()) complete = false;
  }
  if (!complete) {
    elog(kLogError)->print("The image is incomplete; nothing is restored").endl();
    for (u32 t = 0; t < n; ++t)
      refuseTarget(t, ImageError::ImageNotFound, String::create("the image is incomplete"));
    return false;
  }

  u64 sectorsToCopy = 0;
  Ref<MbrTable> sourceMbr;
  u64 mbrGapEnd = 63;
  bool firstPartitionStream = true;
  std::vector<Ref<ImageStreamVolume>> streams;
  for (u32 i = 0; i < header->streamCount(); ++i) {
    Ref<ImageStreamVolume> s = image_->openStream(i);
    if (!s) {
      // Never the end of the list: the streams after it would be lost.
      elog(kLogError)->print("Stream ").print(i).print(" of the image cannot be opened; nothing is restored").endl();
      for (u32 t = 0; t < n; ++t)
        refuseTarget(t, ImageError::ImageNotFound,
                     String::create("stream " + std::to_string(i) + " of the image cannot be opened"));
      areaPlans_.clear();
      return false;
    }
    if (i != 0 && !s->isPartition() && s->blockCount() != 0) {
      // A stored extended boot record names its logical partition's type,
      // which the restored entry keeps when the file system tells none.
      u8 ebr[kSector0Bytes];
      if (blockSize_ >= kSector0Bytes && readFirstBlock(image_->openStream(i), blockSize_, ebr, kSector0Bytes) &&
          ebr[510] == 0x55 && ebr[511] == 0xAA) {
        const u8* e = ebr + kTableOffset;
        const u8 type = e[4];
        const u64 rel = le::get32(e + 8);
        if (type != 0 && !isExtendedPartitionType(type) && rel != 0) logicalTypes_[s->start() + rel] = type;
      }
    }
    if (i == 0 && !s->isPartition()) {
      u8 sector[kSector0Bytes];
      if (blockSize_ >= kSector0Bytes && readFirstBlock(image_->openStream(0), blockSize_, sector, kSector0Bytes)) {
        sourceMbr = MbrTable::create(sector, kSector0Bytes);
      }
      mbrGapEnd = s->highestBlock() + 1;
    }
    RestoreAreaPlan a;
    a.streamIndex = i;
    a.streamStart = s->start();
    a.streamType = s->type();
    a.blockCount = s->blockCount();
    a.highestBlock = s->highestBlock();
    a.targets.resize(n);
    bool any = false;
    for (u32 t = 0; t < n; ++t) {
      if (!targetDevices_[t]) continue;
      const bool whole = targetPlans_[t].wholeDrive;
      bool copy;
      if (!s->isPartition()) {
        // The raw sectors outside the partitions (extended boot records,
        // gaps, the trailing sectors) belong to the source's layout. A whole
        // drive gets a layout of its own, whose extended boot records its
        // commit writes; the source's, written back where they were, would
        // land in whatever partition now lies there. Only the boot area in
        // front of the first partition goes back: the new layout keeps it.
        copy = whole && i == 0 && a.streamStart == 0;
      } else {
        copy = element_ == i || (element_ == kAllOnes32 && whole) ||
               (element_ == kAllOnes32 && !whole && firstPartitionStream && a.streamType == 2);
      }
      a.targets[t].copy = copy;
      any = any || copy;
    }
    if (any) {
      sectorsToCopy += a.blockCount;
      areaPlans_.push_back(std::move(a));
      streams.push_back(s);
    }
    if (s->type() == 2) firstPartitionStream = false;
  }
  // Sorted by start, the streams with them.
  std::vector<size_t> order(areaPlans_.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return areaPlans_[x].streamStart < areaPlans_[y].streamStart; });
  std::vector<RestoreAreaPlan> sorted;
  std::vector<Ref<ImageStreamVolume>> sortedStreams;
  for (size_t k : order) {
    sorted.push_back(std::move(areaPlans_[k]));
    sortedStreams.push_back(streams[k]);
  }
  areaPlans_ = std::move(sorted);
  setSectorsToCopy(sectorsToCopy);
  setSectorsDone(0);

  // Blocks the source could not give are in the image as zeros: the
  // restore brings them back as such and says so.
  u64 unreadable = 0;
  for (const RestoreAreaPlan& a : areaPlans_) {
    const UnreadableBlocks& u = header->stream(a.streamIndex)->unreadable();
    unreadable += u.count;
    for (const auto& [first, last] : u.ranges) {
      elog(kLogError)->print("Stream ").print(a.streamIndex).print(": blocks ").print(first).print(" to ").print(last)
          .print(" could not be read from the source").endl();
    }
  }
  if (unreadable != 0) {
    elog(kLogError)->print("The image holds ").print(unreadable)
        .print(" sectors that could not be read from its source").endl();
    unreadableInImage_.store(unreadable, std::memory_order_relaxed);
    setReadErrors(readErrors() + unreadable);
  }

  refused_.assign(n, 0);
  for (size_t k = 0; k < areaPlans_.size(); ++k) placeArea(areaPlans_[k], sortedStreams[k], sourceMbr, mbrGapEnd);
  // A target that cannot hold an area whole gets nothing at all: a restore
  // that left out part of the image would look like a finished one.
  for (u32 t = 0; t < n; ++t) {
    if (!refused_[t]) continue;
    elog(kLogError)->print("Target ").print(t).print(" is too small for the image; nothing is restored to it").endl();
    for (RestoreAreaPlan& a : areaPlans_) {
      a.targets[t] = RestoreTargetEntry{};
    }
    targetPlans_[t].partMan = nullptr;
    refuseTarget(t, ImageError::NoSpace, nullptr);
    targetDevices_[t]->setDmaMemory(nullptr);
    targetDevices_[t] = nullptr;
  }
  planVolumeTargets();
  printPlan();
  return true;
}

void ImageRestoreTask::placeArea(RestoreAreaPlan& area, const Ref<ImageStreamVolume>& stream,
                                 const Ref<MbrTable>& sourceMbr, u64 mbrGapEnd) {
  // A stream of used blocks only may carry the provider that placed them.
  Ref<DefragOffsetProvider> provider;
  if (stream->blockCount() < stream->highestBlock() + 1) {
    provider = refCast<DefragOffsetProvider>(stream->object(kTagNtfsDefragProvider));
    if (provider) {
      StdIO::stdOutPrinter()->print("successfully read ntfs defrag offset provider").endl();
    } else {
      provider = refCast<DefragOffsetProvider>(stream->object(kTagFatProvider));
      if (provider) StdIO::stdOutPrinter()->print("successfully read fat defrag offset provider").endl();
    }
  }
  std::vector<u8> bootSector(blockSize_, 0);
  const bool haveBoot = readFirstBlock(image_->openStream(area.streamIndex), blockSize_, bootSector.data(), blockSize_);
  // The blocks the stream holds reach this far into the area.
  const u64 storedExtent = stream->blockCount() == 0 ? 0 : stream->highestBlock() + 1;
  // A file system may count fewer sectors than its area holds (NTFS keeps
  // its backup boot sector in the sector after its last): the area keeps
  // every stored block.
  const u64 sourceSize = std::max(stream->sizeInSectors(), storedExtent);
  AreaInfo areaInfo;
  const bool hasAreaInfo = areaInfoList_ && findAreaById(areaInfoList_, area.streamIndex, &areaInfo);
  u8 partType = static_cast<u8>(partitionTypeForFileSystem(static_cast<FileSystemType>(stream->fileSystemType()),
                                                           area.streamStart));
  bool primary = true;
  bool active = false;
  if (sourceMbr) {
    primary = false;
    for (u32 e = 0; e < sourceMbr->entryCount(); ++e) {
      const MbrEntry entry = sourceMbr->entry(e);
      if (entry.start() != area.streamStart) continue;
      primary = true;
      active = entry.bootIndicator() == 0x80;
      if (partType == 0) partType = entry.type();
    }
  }
  if (partType == 0 && !primary) {
    const auto it = logicalTypes_.find(area.streamStart);
    if (it != logicalTypes_.end()) partType = it->second;
  }
  if (partType == 0) partType = 7;

  for (u32 t = 0; t < area.targets.size(); ++t) {
    RestoreTargetEntry& entry = area.targets[t];
    if (!entry.copy) continue;
    RestoreTargetPlan& tp = targetPlans_[t];
    const Ref<BlockDev>& dev = targetDevices_[t];
    u64 size = sourceSize;
    if (hasAreaInfo && t < areaInfo.targetSizes.count()) {
      size = areaInfo.targetSizes.at(t);
      // A size that holds the file system's whole counted size also gets
      // the stored sectors it keeps after that count (NTFS's backup boot
      // sector): shrinking by those alone would only lose them.
      if (size >= stream->sizeInSectors() && size < storedExtent) size = storedExtent;
    }
    u64 start = area.streamStart;
    if (stream->isPartition() && !tp.wholeDrive) start = 0;
    if (start >= dev->blockCount()) {
      entry.copy = false;
      // Raw sectors outside the partitions (the extended boot record of a
      // partition the image only mentions, a gap) past the end of a
      // smaller target belong to no restored partition.
      if (!stream->isPartition() && area.streamIndex != 0) {
        elog(kLogWarning)->print("Area ").print(area.streamIndex).print(" lies past the end of target ").print(t)
            .print(" and is left out").endl();
        continue;
      }
      elog(kLogError)->print("Area ").print(area.streamIndex).print(" starts past the end of target ").print(t).endl();
      // Refused, not failed: nothing is written to this target at all.
      refused_[t] = 1;
      noteRefusal(String::create("the area at sector " + std::to_string(area.streamStart) +
                                 " of the image starts past the end of the target (" +
                                 std::to_string(dev->blockCount()) + " sectors)"),
                  t);
      continue;
    }
    size = std::min(size, dev->blockCount());
    // A partition stream at sector 0 is an image of a device without a
    // partition table: on a whole drive it goes back to sector 0 as it was,
    // not into a partition it would not fit.
    const bool placed = stream->isPartition() && tp.wholeDrive && area.streamStart != 0;
    if (!placed) size = std::min(size, dev->blockCount() - start);
    if (placed) {
      if (!tp.partMan) {
        const u32 align = settings_->getSectorAlignment();
        // An aligned layout starts no earlier than the restored boot area
        // ends, so that the boot area and the first partition never share a
        // sector.
        tp.partMan = align == 0 || align == dev->blockSize()
                         ? PartMan::create(dev, mbrGapEnd, 63, 255)
                         : PartMan::createAligned(dev, std::max<u64>(align / dev->blockSize(), mbrGapEnd), align);
      }
      size = std::min(size, tp.partMan ? tp.partMan->freeSectors(primary) : 0);
      u64 ps = 0, pn = 0;
      if (!tp.partMan || !tp.partMan->addPartition(size, partType, primary, active) ||
          !tp.partMan->partitionAt(tp.partMan->partitionCount() - 1, &ps, &pn)) {
        elog(kLogError)->print("Couldn't create partition!").endl();
        elog(kLogError)->print("Dropping partition for that target!").endl();
        entry.copy = false;
        failTarget(t, area.blockCount);
        continue;
      }
      start = ps;
      size = std::min(size, pn);
    }
    bool fits = size > 0;
    const bool useStored = provider && (sourceSize > size || settings_->getDefragging());
    if (useStored) {
      // The provider places every stored block inside what it requires.
      provider->setSectorLimit(size);
      entry.mapping = provider;
      entry.fixup = refCast<TargetFixup>(provider);
      fits = fits && provider->requiredSectors() <= size;
    } else if (haveBoot) {
      // Built from the boot sector alone: it moves the FATs, the root and
      // the data to fit the new size, and its repair writes the boot sector
      // and the FATs of that layout afterwards.
      Ref<FATOffsetProvider> fat = FATOffsetProvider::create(0, size, bootSector.data(), blockSize_);
      entry.mapping = fat;
      entry.fixup = fat;
    }
    // Nothing stored may be lost: without a map, the stored blocks must fit
    // the area as they are; a map built from the boot sector only moves the
    // areas of the volume, so its highest stored block must land inside.
    if (!entry.mapping) {
      fits = fits && storedExtent <= size;
    } else if (!useStored) {
      if (storedExtent > 0) {
        const OffsetMapping m = entry.mapping->map(storedExtent - 1);
        fits = fits && m.delta != OffsetProvider::kNotCopied && m.count != 0 &&
               (m.delta >= 0 ? storedExtent - 1 + static_cast<u64>(m.delta) < size
                             : static_cast<u64>(-(m.delta + 1)) + 1 <= storedExtent - 1 &&
                                   storedExtent - 1 - (static_cast<u64>(-(m.delta + 1)) + 1) < size);
      }
    }
    // Without chosen sizes every area keeps its own: one that would have to
    // be cut has no room on this target.
    if (!areaInfoList_ && size < sourceSize) fits = false;
    if (!fits) {
      elog(kLogError)->print("Area ").print(area.streamIndex).print(" does not fit target ").print(t)
          .print(" in ").print(size).print(" sectors").endl();
      refused_[t] = 1;
      noteRefusal(String::create("the volume at sector " + std::to_string(area.streamStart) + " of the image (" +
                                 std::to_string(sourceSize) + " sectors) does not fit the target in " +
                                 std::to_string(size) + " sectors"),
                  t);
      entry.copy = false;
      entry.mapping = nullptr;
      entry.fixup = nullptr;
      continue;
    }
    entry.first = start;
    entry.last = start + size - 1;
  }
}

void ImageRestoreTask::planVolumeTargets() {
  for (u32 t = 0; t < targetPlans_.size(); ++t) {
    RestoreTargetPlan& tp = targetPlans_[t];
    if (tp.wholeDrive || !tp.medium || !tp.medium->device() || !targetDevices_[t]) continue;
    Ref<BlockDev> drive = tp.medium->device();
    const u64 offset = tp.medium->volumeOffset();
    tp.createPrimary = true;
    tp.newPartitionStart = offset;
    tp.newPartitionSectors = offset < drive->blockCount() ? drive->blockCount() - offset : 0;
    Ref<Disk> disk = Disk::create(drive, String::create());
    Ref<Partition> p0 = disk ? disk->partition(0) : nullptr;
    if (!p0) {
      tp.createPrimary = false;
      continue;
    }
    for (u32 i = 0;; ++i) {
      Ref<Partition> p = disk->partition(i);
      if (!p) break;
      const u64 s = p->startSector();
      const u64 c = p->blockCount();
      if (s <= offset && offset < s + c) {
        tp.createPrimary = false;
        break;
      }
      if (s > offset && s - offset < tp.newPartitionSectors) tp.newPartitionSectors = s - offset;
    }
  }
}

void ImageRestoreTask::printPlan() {
  Ref<CharPrinter> log = elog(kLogInfo);
  log->print("\r\nRestoration plan:").endl();
  log->print(static_cast<u64>(areaPlans_.size())).print(" areas to restore").endl();
  for (size_t k = 0; k < areaPlans_.size(); ++k) {
    const RestoreAreaPlan& a = areaPlans_[k];
    log->print("\r\nArea ").print(static_cast<u64>(k)).print(":").endl();
    log->print("Stream ID:    ").print(a.streamIndex).endl();
    log->print("Stream start: ").print(a.streamStart).endl();
    log->print("\r\nPer-target settings:").endl();
    for (u32 t = 0; t < a.targets.size(); ++t) {
      const RestoreTargetEntry& e = a.targets[t];
      log->print("Target ").print(t).print(":");
      if (!e.copy) {
        log->print("(not copied)").endl();
      } else {
        log->print("\r\nArea start:   ").print(e.first).endl();
        log->print("Area end:     ").print(e.last).endl();
      }
    }
  }
  log->print("\r\nTarget plans:").endl();
  for (u32 t = 0; t < targetPlans_.size(); ++t) {
    const RestoreTargetPlan& tp = targetPlans_[t];
    Ref<String> name = tp.medium && tp.medium->name() ? tp.medium->name() : String::create();
    log->print("Target ").print(t).print(" device: ").print(name).print(":").endl();
    log->print("Whole drive: ").print(tp.wholeDrive).endl();
    if (tp.createPrimary) {
      log->print("Creating primary partition from ").print(tp.newPartitionStart).print(" with ")
          .print(tp.newPartitionSectors).print(" sectors").endl();
    }
  }
  if (areaInfoList_) AreaInfoList::print(areaInfoList_, log);
}

// ---------------------------------------------------------------- copy pass

namespace {

// One writing (or reading) window per target over the area's own sectors:
// a block is clipped to its area on the target, so a corrupt block number
// or an area cut short never reaches the sectors of its neighbours.
struct AreaWindows {
  std::vector<Ref<BlockDev>> windows;
  std::vector<Ref<BlockTransferJob>> jobs;
  const RestoreAreaPlan* area = nullptr;
};

}  // namespace

void ImageRestoreTask::copyPass() {
  const u32 n = targetCount();
  if (transferSlices_.empty()) return;
  Ref<ThreadPool> pool = settings_->getPellow() ? ThreadPool::create(n + 1) : nullptr;
  const Ref<PMemSlice>& readSlice = transferSlices_[0];
  Ref<Reader> reader(new Reader(*this, readSlice->base(), readSlice->size(), pool));
  if (!reader->usable()) {
    elog(kLogError)->print("No reading buffer for the restore").endl();
    for (u32 t = 0; t < n; ++t) failTarget(t, 0);
    if (pool) pool->shutdown();
    return;
  }
  AreaWindows w;
  w.windows.resize(n);
  w.jobs.resize(n);
  StreamBlockCache* half = nullptr;
  const RestoreAreaPlan* area = nullptr;
  while (reader->next(&half, &area)) {
    if (area != w.area) {
      w.area = area;
      for (u32 t = 0; t < n; ++t) {
        w.windows[t] = nullptr;
        w.jobs[t] = nullptr;
        const RestoreTargetEntry& e = area->targets[t];
        if (!e.copy || !targetDevices_[t]) continue;
        w.windows[t] = WindowBlockDev::create(targetDevices_[t], true, e.first, e.last - e.first + 1);
        if (w.windows[t]) w.windows[t]->setDmaMemory(transferSlices_[t]->parent());
        w.jobs[t] = BlockTransferJob::create(w.windows[t]);
      }
    }
    u8* data;
    u64 first;
    u32 count;
    u32 lastRun = 0;
    while (half->nextRun(&data, &first, &count)) {
      const u32 memoryOffset = readSlice->offset() + static_cast<u32>(data - readSlice->base());
      for (u32 t = 0; t < n; ++t) {
        if (!w.jobs[t] || targetFailed(t)) continue;
        w.jobs[t]->setUpWrite(first, count, memoryOffset, area->targets[t].mapping);
        if (pool) {
          pool->submit(w.jobs[t]);
        } else {
          w.jobs[t]->run();
        }
      }
      u32 most = 0;
      for (u32 t = 0; t < n; ++t) {
        if (!w.jobs[t] || targetFailed(t)) continue;
        while (!w.jobs[t]->doneSignal()->wait(250)) {
        }
        const u32 written = w.jobs[t]->done();
        const u32 unwritten = count - std::min(count, written + w.jobs[t]->skipped());
        ImageTargetCounters& c = target(t);
        c.sectorsWritten.fetch_add(written, std::memory_order_relaxed);
        c.targetPosition.store(first + written, std::memory_order_relaxed);
        c.writeErrors.fetch_add(unwritten, std::memory_order_relaxed);
        most = std::max(most, written + w.jobs[t]->skipped());
      }
      setSectorsDone(sectorsDone() + most);
      lastRun = count;
    }
    countCycle();
    if (lastRun) setChunkBlocks(lastRun);
    if (pausePoint()) break;
  }
  reader->stop();
  if (pool) pool->shutdown();
}

// ---------------------------------------------------------------- verify pass

void ImageRestoreTask::verifyPass() {
  const u32 n = targetCount();
  if (transferSlices_.empty()) return;
  Ref<ThreadPool> pool = settings_->getPellow() ? ThreadPool::create(2 * n) : nullptr;
  // The image is read into memory of its own: the targets are read back
  // into their slices, which every run must fit.
  u32 sliceBytes = kAllOnes32;
  for (const Ref<PMemSlice>& s : transferSlices_) sliceBytes = std::min(sliceBytes, s->size());
  std::vector<u8> buffer(u64{sliceBytes} * 2);
  Ref<Reader> reader(new Reader(*this, buffer.data(), static_cast<u32>(buffer.size()), pool));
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
  AreaWindows w;
  w.windows.resize(n);
  w.jobs.resize(n);
  StreamBlockCache* half = nullptr;
  const RestoreAreaPlan* area = nullptr;
  const u32 bs = blockSize_;
  while (reader->next(&half, &area)) {
    if (area != w.area) {
      w.area = area;
      for (u32 t = 0; t < n; ++t) {
        w.windows[t] = nullptr;
        w.jobs[t] = nullptr;
        const RestoreTargetEntry& e = area->targets[t];
        if (!e.copy || !targetDevices_[t]) continue;
        w.windows[t] = WindowBlockDev::create(targetDevices_[t], false, e.first, e.last - e.first + 1);
        if (w.windows[t]) w.windows[t]->setDmaMemory(transferSlices_[t]->parent());
        w.jobs[t] = BlockTransferJob::create(w.windows[t]);
      }
    }
    u8* data;
    u64 first;
    u32 count;
    while (half->nextRun(&data, &first, &count)) {
      for (u32 t = 0; t < n; ++t) {
        if (!w.jobs[t]) continue;
        const Ref<PMemSlice>& s = transferSlices_[t];
        w.jobs[t]->setUpRead(first, count, s->offset(), area->targets[t].mapping, s->base(), data);
        if (pool) {
          pool->submit(w.jobs[t]);
        } else {
          w.jobs[t]->run();
        }
      }
      u32 most = 0;
      for (u32 t = 0; t < n; ++t) {
        if (!w.jobs[t]) continue;
        while (!w.jobs[t]->doneSignal()->wait(250)) {
        }
        const u32 read = w.jobs[t]->done() + w.jobs[t]->skipped();
        const u32 unread = count - std::min(count, read);
        ImageTargetCounters& c = target(t);
        if (unread > 0) {
          c.verifyReadErrors.fetch_add(unread, std::memory_order_relaxed);
          c.verifyErrors.fetch_add(unread, std::memory_order_relaxed);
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
            c.verifyErrors.fetch_add(w.jobs[t]->done(), std::memory_order_relaxed);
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
      setSectorsDone(sectorsDone() + most);
    }
    countCycle();
    if (pausePoint()) break;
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

// The CHS bytes of an entry: sectors, heads and cylinders of a disk of 16
// heads and 63 sectors per track; a sector past what CHS can name gets the
// largest address, as every partitioning tool writes it.
void encodeChs(u8* p, u64 lba) {
  constexpr u64 kPerCylinder = 16 * 63;
  u64 cylinder = lba / kPerCylinder;
  u32 head = static_cast<u32>((lba % kPerCylinder) / 63);
  u32 sector = static_cast<u32>((lba % kPerCylinder) % 63 + 1);
  if (cylinder > 1023) {
    cylinder = 1023;
    head = 254;
    sector = 63;
  }
  p[0] = static_cast<u8>(head);
  p[1] = static_cast<u8>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<u8>(cylinder & 0xFF);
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
  u8 sector0[kSector0Bytes];
  std::vector<u8> block(drive->blockSize() < kSector0Bytes ? kSector0Bytes : drive->blockSize());
  if (drive->read(0, 1, block.data()) != 1) {
    elog(kLogError)->print("Couldn't read sector 0 of target ").print(t).endl();
    failTarget(t, 1);
    return false;
  }
  std::memcpy(sector0, block.data(), kSector0Bytes);
  bool modified = false;
  if (!tp.wholeDrive) {
    if (tp.createPrimary) {
      // An entry holds 32-bit sector numbers: a partition past their reach
      // is not entered, rather than entered wrongly.
      if (tp.newPartitionStart >= kMbrReach || tp.newPartitionSectors >= kMbrReach ||
          tp.newPartitionStart + tp.newPartitionSectors > kMbrReach || tp.newPartitionSectors == 0) {
        elog(kLogError)->print("The new partition of target ").print(t).print(" does not fit the partition table")
            .endl();
        failTarget(t, 1);
        ok = false;
      } else {
        bool anyActive = false;
        u8* freeEntry = nullptr;
        for (u32 e = 0; e < 4; ++e) {
          u8* p = sector0 + kTableOffset + e * kEntryBytes;
          if (p[4] != 0 && p[0] == 0x80) anyActive = true;
          if (p[4] == 0 && !freeEntry) freeEntry = p;
        }
        if (!freeEntry) {
          elog(kLogError)->print("No free entry for the new partition of target ").print(t).endl();
          failTarget(t, 1);
          ok = false;
        } else {
          freeEntry[0] = anyActive ? 0 : 0x80;
          freeEntry[4] = 0x07;
          encodeChs(freeEntry + 1, tp.newPartitionStart);
          encodeChs(freeEntry + 5, tp.newPartitionStart + tp.newPartitionSectors - 1);
          le::put32(freeEntry + 8, static_cast<u32>(tp.newPartitionStart));
          le::put32(freeEntry + 12, static_cast<u32>(tp.newPartitionSectors));
          sector0[510] = 0x55;
          sector0[511] = 0xAA;
          modified = true;
        }
      }
    }
  } else {
    // A code area of zeros holds no boot loader, whatever the signature
    // says: a table committed for this restore has just set it.
    bool empty = true;
    for (u32 i = 0; i < kBootCodeBytes && empty; ++i) empty = sector0[i] == 0;
    if (empty) {
      if (Ref<EmbFile> code = EmbFile::open(String::create("__bootload.mbr.13.com"))) {
        std::memcpy(sector0, code->data(), std::min<u32>(code->size(), kBootCodeBytes));
      }
      sector0[510] = 0x55;
      sector0[511] = 0xAA;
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
      if (!pruneRestoredPartitionTable(starts, sector0 + kTableOffset, drive)) {
        elog(kLogError)->print("The partition table of target ").print(t).print(" could not be pruned").endl();
        failTarget(t, 1);
        ok = false;
      }
      modified = true;
    }
  }
  if (modified) {
    std::memcpy(block.data(), sector0, kSector0Bytes);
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
  if (bootrepair::setVolumeStart(window, volumeStart) == bootrepair::VolumeStartResult::kFailed) {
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
  while (i < 4) {
    u8* p = entries + i * kEntryBytes;
    const u8 type = p[4];
    bool keep = true;
    if (type == 0) {
      ++i;
      continue;
    }
    const u64 start = le::get32(p + 8);
    if (isExtendedPartitionType(type)) {
      // Walk the chain; keep the logical partitions that were restored and
      // link the kept records to one another.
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
      for (u32 guard = 0; device && bs >= kSector0Bytes && guard < 256 && ebr != 0; ++guard) {
        std::vector<u8> rec(bs);
        if (ebr >= device->blockCount() || device->read(ebr, 1, rec.data()) != 1) {
          ok = false;
          break;
        }
        if (rec[510] != 0x55 || rec[511] != 0xAA) break;
        const u8* data = rec.data() + kTableOffset;
        const u8* link = data + kEntryBytes;
        if (data[4] != 0) {
          ++seen;
          const u64 logicalStart = ebr + le::get32(data + 8);
          if (isRestored(logicalStart)) kept.push_back({ebr, logicalStart, le::get32(data + 12), rec});
        }
        const u64 next = isExtendedPartitionType(link[4]) ? start + le::get32(link + 8) : 0;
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
          u8* data = kept[k].record.data() + kTableOffset;
          u8* link = data + kEntryBytes;
          le::put32(data + 8, static_cast<u32>(kept[k].start - kept[k].ebr));
          std::memset(link, 0, kEntryBytes * 3);
          if (k + 1 < kept.size()) {
            const Logical& nx = kept[k + 1];
            const u64 span = nx.start + nx.count - nx.ebr;
            link[4] = 0x05;
            encodeChs(link + 1, nx.ebr);
            encodeChs(link + 5, nx.ebr + span - 1);
            le::put32(link + 8, static_cast<u32>(nx.ebr - start));
            le::put32(link + 12, static_cast<u32>(span));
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
    for (u32 j = i; j + 1 < 4; ++j) {
      elog(kLogTrace)->print("Copying from ").print(j + 1).print(" to ").print(j).endl();
      std::memcpy(entries + j * kEntryBytes, entries + (j + 1) * kEntryBytes, kEntryBytes);
    }
    std::memset(entries + 3 * kEntryBytes, 0, kEntryBytes);
    // The same index is looked at again; an emptied table ends the walk.
    bool rest = false;
    for (u32 j = i; j < 4; ++j) rest = rest || entries[j * kEntryBytes + 4] != 0;
    if (!rest) break;
  }
  return ok;
}

// ---------------------------------------------------------------- back ends

namespace {

}  // namespace

bool imageComplete(const Ref<ImageFile>& image) {
  Ref<ImageHeader> header = image ? image->header() : nullptr;
  if (!header || header->streamCount() == 0) return false;
  for (u32 i = 0; i < header->streamCount(); ++i) {
    Ref<StreamDescriptor> d = header->stream(i);
    if (!d || d->incomplete()) return false;
  }
  return true;
}

namespace {

// A clone task that copies the sector image's "data" files through a
// loopback device onto the targets.
// `unreadable`: the sectors the image could not read from its source.
Ref<CopyTask> sectorImageTask(Ref<LoopbackBlockDev> loop, const Ref<ImageStreamVolume>& stream,
                              Ref<TList<Ref<Medium>>> targets, const Ref<RestoreSettings>& settings, Ref<PMem> memory,
                              u64 unreadable) {
  if (!loop) return FailedCopyTask::create(ImageError::SetupFailed);
  loop->setReportedBlockCount(stream->highestBlock() + 1);
  Ref<Medium> source = Medium::createWhole(loop);
  Ref<MultiSparsaTaskImpl> task = MultiSparsaTaskImpl::create(
      source, std::move(targets), settings->getCacheSize(), false, settings->getVerify(), settings->getPellow(),
      nullptr, true, true, kAllOnes32, settings->getSectorAlignment(), settings->getDefragging(), std::move(memory));
  if (!task) return FailedCopyTask::create(ImageError::SetupFailed);
  loop->setFailureListener(task);
  task->setKnownUnreadable(unreadable);
  return task;
}

}  // namespace

Ref<CopyTask> restoreImageFromMedium(Ref<Medium> medium, Ref<String> folder, u32 element,
                                     Ref<TList<Ref<Medium>>> targets, Ref<RestoreSettings> settings) {
  openImagingLog();
  if (!medium || !medium->device() || !targets || targets->count() == 0 || !settings) {
    return FailedCopyTask::create(ImageError::SetupFailed);
  }
  Ref<BlockDev> device = medium->device();
  const u64 offset = medium->volumeOffset() == kAllOnes64 ? 0 : medium->volumeOffset();
  {
    const u32 bs = device->blockSize();
    std::vector<u8> sector(bs == 0 ? 1 : bs);
    if (bs != 0 && device->read(offset, 1, sector.data()) == 1) {
      Ref<CharPrinter> out = StdIO::stdOutPrinter();
      for (u32 i = 0; i < bs; ++i) {
        if (i % 16 == 0) out->endl();
        static const char kDigits[] = "0123456789ABCDEF";
        out->print(kDigits[sector[i] >> 4]).print(kDigits[sector[i] & 15]).print(' ');
      }
      out->endl();
    }
  }
  const u32 n = targets->count();
  const u32 cache = settings->getCacheSize();
  const u64 want = u64{cache} * (n + 2);
  elog(kLogInfo)->print("Creating PMem, size = ").hex().print(want).endl();
  Ref<PMem> block = createShrinkingPMem(want > kAllOnes32 ? kAllOnes32 : static_cast<u32>(want));
  if (!block) {
    elog(kLogError)->print("No transfer memory for the restore").endl();
    return FailedCopyTask::create(ImageError::SetupFailed);
  }
  // The slots are laid out by the size actually obtained, so that no two
  // slices overlap whatever the allocation gave.
  const u32 slot = roundDown(block->size() / (n + 2), kSlotAlignment);
  elog(kLogInfo)->print("Actual PMem size: ").hex().print(block->size()).endl();
  elog(kLogInfo)->print("Buffer size: ").hex().print(slot).endl();
  if (slot < kSlotAlignment) return FailedCopyTask::create(ImageError::SetupFailed);
  Ref<PMemSlice> sourceSlice = PMemSlice::create(block, (n + 1) * slot, slot);
  device->setDmaMemory(block);
  Ref<CachedBlockDev> place = CachedBlockDev::create(device, false, sourceSlice, offset);
  Ref<FileAccessorFactory> factory = place ? createFileAccessorFactoryForDevice(place, false) : nullptr;
  Ref<ImageStore> store = factory ? ImageStore::create(factory, folder) : nullptr;
  Ref<ImageFile> image = store ? store->openImage(settings->getName()) : nullptr;
  if (!image) {
    elog(kLogError)->print("Couldn't open the image to restore").endl();
    return FailedCopyTask::create(ImageError::ImageNotFound);
  }
  // Every stream entry and data file is looked at before anything is
  // written: a restore that passed over a stream would look finished.
  if (Ref<String> why = image->restoreFault()) return FailedCopyTask::create(ImageError::ImageNotFound, why);
  Ref<ImageStreamVolume> first = image->openStream(0);
  if (first && first->type() == kStreamTypeSector) {
    Ref<LoopbackBlockDev> loop = createLoopbackBlockDev(
        place, factory->join(image->directoryPath(), String::create("data")), kLoopbackFileBytes, false);
    return sectorImageTask(loop, first, targets, settings, PMemSlice::create(block, 0, (n + 1) * slot),
                           image->unreadableBlocks());
  }
  if (!imageComplete(image)) {
    elog(kLogError)->print("The image is incomplete; nothing is restored").endl();
    return FailedCopyTask::create(ImageError::ImageNotFound);
  }
  std::vector<Ref<PMemSlice>> slices;
  for (u32 t = 0; t < n; ++t) {
    slices.push_back(PMemSlice::create(block, (t + 1) * slot, slot));
    if (Ref<Medium> m = targets->get(t); m && m->device()) m->device()->setDmaMemory(block);
  }
  Ref<ImageRestoreTask> task = ImageRestoreTask::create(settings, element, std::move(slices), targets, image);
  if (!task) return FailedCopyTask::create(ImageError::SetupFailed);
  // A target the image does not fit is refused before anything is written
  // to any target: the task's code says so before it is started.
  task->planAtSetup();
  return task;
}

Ref<CopyTask> restoreImageFromDrive(u32 drive, Ref<String> folder, u32 element, Ref<TList<Ref<Medium>>> targets,
                                    Ref<RestoreSettings> settings) {
  openImagingLog();
  if (!targets || targets->count() == 0 || !settings) return FailedCopyTask::create(ImageError::SetupFailed);
  Ref<W32FileSys> fs = W32FileSys::create();
  Ref<FileAccessorFactory> factory = fs ? W32FileAccessorFactory::create(fs, drive) : nullptr;
  Ref<ImageStore> store = factory ? ImageStore::create(factory, folder) : nullptr;
  Ref<ImageFile> image = store ? store->openImage(settings->getName()) : nullptr;
  if (!image) {
    elog(kLogError)->print("Couldn't open the image to restore").endl();
    return FailedCopyTask::create(ImageError::ImageNotFound);
  }
  const u32 n = targets->count();
  if (Ref<String> why = image->restoreFault()) return FailedCopyTask::create(ImageError::ImageNotFound, why);
  Ref<ImageStreamVolume> first = image->openStream(0);
  if (first && first->type() == kStreamTypeSector) {
    Ref<String> path = String::create(static_cast<char>('A' + drive))
                           ->concat(":\\")
                           ->concat(factory->join(image->directoryPath(), String::create("data")));
    return sectorImageTask(createWin32LoopbackBlockDev(fs, path, kLoopbackFileBytes, false, kAllOnes64), first,
                           targets, settings, nullptr, image->unreadableBlocks());
  }
  if (!imageComplete(image)) {
    elog(kLogError)->print("The image is incomplete; nothing is restored").endl();
    return FailedCopyTask::create(ImageError::ImageNotFound);
  }
  const u32 cache = roundDown(settings->getCacheSize(), kSlotAlignment);
  const u64 want = u64{cache} * n;
  elog(kLogInfo)->print("Creating PMem, size = ").hex().print(want).endl();
  Ref<PMem> block = cache >= kSlotAlignment && want <= kAllOnes32 ? PMem::create(static_cast<u32>(want)) : nullptr;
  if (!block || block->size() < want) {
    elog(kLogError)->print("No transfer memory for the restore").endl();
    return FailedCopyTask::create(ImageError::SetupFailed);
  }
  std::vector<Ref<PMemSlice>> slices;
  for (u32 t = 0; t < n; ++t) {
    slices.push_back(PMemSlice::create(block, t * cache, cache));
    if (Ref<Medium> m = targets->get(t); m && m->device()) m->device()->setDmaMemory(block);
  }
  Ref<ImageRestoreTask> task = ImageRestoreTask::create(settings, element, std::move(slices), targets, image);
  if (!task) return FailedCopyTask::create(ImageError::SetupFailed);
  // A target the image does not fit is refused before anything is written
  // to any target: the task's code says so before it is started.
  task->planAtSetup();
  return task;
}

}  // namespace Orvane14
