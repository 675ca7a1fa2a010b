// The restore's plan: which stream of the image goes to which target,
// where and at what size, the partitions a whole drive gets and the map of
// every area; and the two back ends that open an image for a restore and
// hand out its task.
#include "imaging/tasks/restoretask.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "engine/clone/combinedareamap.h"
#include "engine/clone/multisparsatask.h"
#include "engine/enginelog.h"
#include "engine/fat/fatoffsetprovider.h"
#include "engine/fs/arealist.h"
#include "engine/fs/filesystem.h"
#include "engine/io/blockviews.h"
#include "engine/io/cachedblockdev.h"
#include "engine/partition/disk.h"
#include "engine/partition/mbr.h"
#include "engine/partition/parttypes.h"
#include "imaging/places/fataccessor.h"
#include "imaging/places/loopback.h"
#include "imaging/places/w32accessor.h"
#include "imaging/streams/blockstreamreader.h"
#include "imaging/tasks/imaginglog.h"
#include "platform/text/stdio.h"
#include "platform/win32/w32filesys.h"

namespace Orvane14 {

namespace {

constexpr u32 kStreamTypeSector = 4;
constexpr u32 kSlotAlignment = 0x1000;
constexpr u32 kLoopbackFileBytes = 0x7FFFFFFF;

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

}  // namespace

// ---------------------------------------------------------------- the plan

void ImageRestoreTask::planAtSetup() {
  planOk_ = plan();
  plannedAtSetup_ = true;
}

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
  std::vector<u64> ebrStarts;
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
      u8 ebr[kMbrSectorBytes];
      if (blockSize_ >= kMbrSectorBytes && readFirstBlock(image_->openStream(i), blockSize_, ebr, kMbrSectorBytes) &&
          hasBootSignature(ebr)) {
        const MbrEntry e = mbrEntryAt(mbrEntries(ebr), 0);
        const u8 type = e.type();
        const u64 rel = e.start();
        if (type != 0 && !isExtendedPartitionType(type) && rel != 0) logicalTypes_[s->start() + rel] = type;
        ebrStarts.push_back(s->start());
      }
    }
    if (i == 0 && !s->isPartition()) {
      u8 sector[kMbrSectorBytes];
      if (blockSize_ >= kMbrSectorBytes && readFirstBlock(image_->openStream(0), blockSize_, sector, kMbrSectorBytes)) {
        sourceMbr = MbrTable::create(sector, kMbrSectorBytes);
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
  planRefusals_.assign(n, std::string());
  const std::vector<RestoreAreaPlan> unplaced = areaPlans_;
  for (size_t k = 0; k < areaPlans_.size(); ++k) placeArea(areaPlans_[k], sortedStreams[k], sourceMbr, mbrGapEnd);
  // A layout on cylinders starts partitions later than a source laid out
  // on a finer unit (tracks, 4 KiB) had them, and a target of the source's
  // own size then lacks room at its end. Such a target is planned again on
  // the source's own unit, which starts no partition later than the source
  // did. A target the first layout held keeps it.
  const u64 unit = settings_->getSectorAlignment() == 0 ? sourceLayoutUnit(sourceMbr, ebrStarts) : 0;
  for (u32 t = 0; t < n; ++t) {
    RestoreTargetPlan& tp = targetPlans_[t];
    if (!refused_[t] || !tp.layoutShort || tp.layoutUnit != 0 || unit <= 1 || !targetDevices_[t] ||
        unit * targetDevices_[t]->blockSize() > kAllOnes32)
      continue;
    elog(kLogInfo)->print("Target ").print(t).print(" is laid out again on the source's unit of ").print(unit)
        .print(" sectors").endl();
    tp.partMan = nullptr;
    tp.layoutUnit = unit;
    tp.layoutShort = false;
    refused_[t] = 0;
    planRefusals_[t].clear();
    for (size_t k = 0; k < areaPlans_.size(); ++k) areaPlans_[k].targets[t] = unplaced[k].targets[t];
    for (size_t k = 0; k < areaPlans_.size(); ++k)
      placeArea(areaPlans_[k], sortedStreams[k], sourceMbr, mbrGapEnd, t);
  }
  for (u32 t = 0; t < n; ++t)
    if (refused_[t]) noteRefusal(String::create(planRefusals_[t]), t);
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

u64 ImageRestoreTask::sourceLayoutUnit(const Ref<MbrTable>& sourceMbr, const std::vector<u64>& ebrStarts) const {
  if (!sourceMbr) return 0;
  u64 unit = 0;
  for (u32 e = 0; e < sourceMbr->entryCount(); ++e) {
    const MbrEntry entry = sourceMbr->entry(e);
    if (entry.type() != 0 && entry.count() != 0) unit = std::gcd(unit, entry.start());
  }
  for (const auto& [start, type] : logicalTypes_) unit = std::gcd(unit, start);
  for (u64 start : ebrStarts) unit = std::gcd(unit, start);
  return unit;
}

void ImageRestoreTask::refuseInPlan(u32 t, std::string why) {
  refused_[t] = 1;
  if (planRefusals_[t].empty()) planRefusals_[t] = std::move(why);
}

bool ImageRestoreTask::sourceLaidOutOnMebibytes(const Ref<MbrTable>& sourceMbr, u32 blockSize) const {
  if (!sourceMbr || blockSize == 0 || kMebibyte % blockSize != 0) return false;
  const u64 unit = kMebibyte / blockSize;
  bool any = false;
  for (u32 e = 0; e < sourceMbr->entryCount(); ++e) {
    const MbrEntry entry = sourceMbr->entry(e);
    if (entry.type() == 0 || entry.count() == 0) continue;
    if (entry.start() % unit != 0) return false;
    any = true;
  }
  for (const auto& [start, type] : logicalTypes_)
    if (start % unit != 0) return false;
  return any;
}

void ImageRestoreTask::placeArea(RestoreAreaPlan& area, const Ref<ImageStreamVolume>& stream,
                                 const Ref<MbrTable>& sourceMbr, u64 mbrGapEnd, u32 onlyTarget) {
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
    if (!entry.copy || (onlyTarget != kAllOnes32 && t != onlyTarget)) continue;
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
      refuseInPlan(t, "the area at sector " + std::to_string(area.streamStart) +
                          " of the image starts past the end of the target (" + std::to_string(dev->blockCount()) +
                          " sectors)");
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
        u32 align = settings_->getSectorAlignment();
        // A source laid out on whole mebibytes gets that layout again: laid
        // out on cylinders its partitions would start later and no longer
        // fit a target of the source's own size.
        if (align == 0 && sourceLaidOutOnMebibytes(sourceMbr, dev->blockSize())) align = kMebibyte;
        if (tp.layoutUnit != 0) align = static_cast<u32>(tp.layoutUnit * dev->blockSize());
        // An aligned layout starts no earlier than the restored boot area
        // ends, so that the boot area and the first partition never share a
        // sector.
        tp.partMan = align == 0 || align == dev->blockSize()
                         ? PartMan::create(dev, mbrGapEnd, 63, 255)
                         : PartMan::createAligned(dev, std::max<u64>(align / dev->blockSize(), mbrGapEnd), align);
      }
      const u64 room = tp.partMan ? tp.partMan->freeSectors(primary) : 0;
      if (room < size) tp.layoutShort = true;
      size = std::min(size, room);
      u64 ps = 0, pn = 0;
      if (!tp.partMan || !tp.partMan->addPartition(size, partType, primary, active) ||
          !tp.partMan->partitionAt(tp.partMan->partitionCount() - 1, &ps, &pn)) {
        elog(kLogError)->print("Couldn't create partition!").endl();
        elog(kLogError)->print("Dropping partition for that target!").endl();
        entry.copy = false;
        // Restoring the others would leave a drive that looks restored with
        // a partition missing: the target is refused, before anything is
        // written to it.
        tp.layoutShort = true;
        refuseInPlan(t, "the layout made for the target has no room for the partition at sector " +
                            std::to_string(area.streamStart) + " of the image (" + std::to_string(sourceSize) +
                            " sectors)");
        continue;
      }
      start = ps;
      size = std::min(size, pn);
    }
    bool fits = size > 0;
    const bool useStored = provider && (sourceSize > size || settings_->getDefragging());
    if (useStored) {
      // The provider places every stored block inside what it requires.
      // Set to a target's size it maps for that target alone: targets of
      // other sizes each get a copy of their own, and the image's stays as
      // it was read.
      Ref<DefragOffsetProvider> own = refCast<DefragOffsetProvider>(copyStoredFileSystemProvider(provider));
      if (own) {
        own->setSectorLimit(size);
        entry.mapping = own;
        entry.fixup = refCast<TargetFixup>(own);
      }
      fits = fits && own && own->requiredSectors() <= size;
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
      refuseInPlan(t, "the volume at sector " + std::to_string(area.streamStart) + " of the image (" +
                          std::to_string(sourceSize) + " sectors) does not fit the target in " +
                          std::to_string(size) + " sectors");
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

// ---------------------------------------------------------------- back ends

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
