// Helpers of the image task tests and the imaging bench: a small image
// task that stores a drive as its boot area, one sector per extended boot
// record and every partition with its used ranges, through the write plan;
// and a reader that puts the stored blocks of an image back into a disk
// file, for the field's tools to judge.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/io/blockviews.h"
#include "engine/partition/disk.h"
#include "imaging/streams/blockstreamreader.h"
#include "imaging/tasks/imagewriteplan.h"

namespace imagingtest {

using namespace Orvane14;

class AreaImageTask : public ImageCopyTaskBase {
 public:
  static Ref<AreaImageTask> create(Ref<BlockDev> source, Ref<BackupSettings> settings,
                                   Ref<TList<Ref<ImageStore>>> targets, Ref<PMem> transferBuffer) {
    return Ref<AreaImageTask>(new AreaImageTask(std::move(source), std::move(settings), std::move(targets),
                                                std::move(transferBuffer)));
  }

  u32 run() override {
    writePass();
    setState(ImageTaskState::Done);
    return 0;
  }

  // The copy pass alone: a task that goes on after it (a verify pass) must
  // not show Done before its own end, or a poller takes the pause between
  // the passes for the end of the task.
  void writePass() {
    setVerifyRunning(false);
    setState(ImageTaskState::Preparing);
    buildAreas();
    u64 total = 0;
    for (ImageArea& a : areas) {
      BlockArea r;
      while (a.usedAreas->next(&r)) total += r.last - r.first + 1;
      a.usedAreas->reset(true);
    }
    setSectorsToCopy(total);
    setSectorsDone(0);
    setState(ImageTaskState::Copying);
    {
      Ref<ImageWritePlan> plan = ImageWritePlan::create(Ref<ImageCopyTaskBase>(this), settings_, source_, buffer_, targets_);
      if (plan) {
        for (const ImageArea& a : areas)
          if (!plan->writeArea(a) && isCancelled()) break;
        if (!isCancelled()) plan->rescuePass();
        names = plan->streamNames();
      }
    }
    setCopyPassDone(true);
    source_->setDmaMemory(nullptr);
  }

  std::vector<ImageArea> areas;
  std::vector<Ref<String>> names;

 protected:
  AreaImageTask(Ref<BlockDev> source, Ref<BackupSettings> settings, Ref<TList<Ref<ImageStore>>> targets,
                Ref<PMem> transferBuffer)
      : ImageCopyTaskBase(targets->count(), kAllOnes32),
        source_(std::move(source)),
        settings_(std::move(settings)),
        targets_(std::move(targets)),
        buffer_(std::move(transferBuffer)) {}

  void add(u64 first, Ref<BlockDev> dev, Ref<FileSystem> fs, u32 type) {
    ImageArea a;
    a.first = first;
    a.device = std::move(dev);
    a.fileSystem = fs;
    a.usedAreas = fs;
    a.type = type;
    fs->reset(true);
    areas.push_back(std::move(a));
  }

  void buildAreas() {
    areas.clear();
    Ref<Disk> disk = Disk::create(source_, String::create());
    Ref<TVector<Ref<Partition>>> parts = disk ? sortedPartitions(disk) : nullptr;
    if (!parts || parts->count() == 0) {
      Ref<BlockDev> w = WindowBlockDev::create(source_, false, 0, kAllOnes64);
      add(0, w, probeFileSystem(w), kImageAreaPartition);
      return;
    }
    const u64 s0 = parts->at(0)->startSector();
    Ref<BlockDev> boot = WindowBlockDev::create(disk, false, 0, s0);
    add(0, boot, RawFileSystem::create(boot), kImageAreaBoot);
    for (u32 i = 0; i < parts->count(); ++i) {
      Ref<Partition> p = parts->at(i);
      if (p->isLogical()) {
        const u64 ebr = p->tableSector();
        Ref<BlockDev> w = WindowBlockDev::create(disk, false, ebr, 1);
        add(ebr, w, RawFileSystem::create(w), kImageAreaRaw);
      }
      if (p->isPrimary() || p->isLogical()) {
        Ref<BlockDev> w = WindowBlockDev::create(p, false, 0, kAllOnes64);
        add(p->startSector(), w, probeFileSystem(w), kImageAreaPartition);
      }
    }
  }

  Ref<BlockDev> source_;
  Ref<BackupSettings> settings_;
  Ref<TList<Ref<ImageStore>>> targets_;
  Ref<PMem> buffer_;
};

// What reading an image back found.
struct ImageReadBack {
  bool opened = false;
  u32 streams = 0;
  u32 incomplete = 0;    // streams whose descriptor says so
  u32 unfinished = 0;    // streams whose bytes end before the end marker, or are damaged
  u64 blocks = 0;        // blocks written into the disk file
  std::vector<u64> indexEntries;  // per stream, the ".ix" records
};

// Puts every stored block of the image at its place in `diskPath` (which
// must exist with the source's size).
inline ImageReadBack readImageInto(const Ref<ImageStore>& store, const std::string& name, const std::string& diskPath) {
  ImageReadBack rb;
  Ref<ImageFile> image = store->openImage(String::create(name));
  if (!image) return rb;
  rb.opened = true;
  const u32 bs = static_cast<u32>(image->header()->originalSectorSize());
  int fd = ::open(diskPath.c_str(), O_WRONLY);
  if (fd < 0) return rb;
  rb.streams = image->header()->streamCount();
  for (u32 i = 0; i < rb.streams; ++i) {
    Ref<StreamDescriptor> d = image->header()->stream(i);
    if (d->incomplete()) ++rb.incomplete;
    Ref<InFilterBase> in = store->factory()->openRead(
        store->factory()->join(image->directoryPath(), d->name()->concat(kIndexSuffix)));
    u64 entries = 0;
    if (in) {
      u8 rec[kIndexRecordBytes];
      while (in->read(rec, sizeof rec) == sizeof rec) ++entries;
    }
    rb.indexEntries.push_back(entries);
    Ref<ImageStreamVolume> v = image->openStream(i);
    Ref<StreamBlockCache> cache = StreamBlockCache::create(64 * bs, bs);
    Ref<BlockStreamReader> reader = BlockStreamReader::create(cache);
    if (!v || !cache || !reader) {
      ++rb.unfinished;
      continue;
    }
    auto drain = [&] {
      u8* data;
      u64 first;
      u32 count;
      while (cache->nextRun(&data, &first, &count)) {
        const off_t at = static_cast<off_t>((v->start() + first) * bs);
        if (::pwrite(fd, data, size_t{count} * bs, at) == static_cast<ssize_t>(size_t{count} * bs)) rb.blocks += count;
      }
      cache->reset();
    };
    std::vector<u8> buf(1 << 16);
    for (u32 n; !reader->atEnd() && !reader->failed() && (n = v->read(buf.data(), static_cast<u32>(buf.size()))) > 0;) {
      Ref<InMemBuffer> piece = InMemBuffer::create(buf.data(), n);
      while (piece->left() > 0 && !reader->atEnd() && !reader->failed()) {
        reader->push(piece);
        drain();
      }
    }
    reader->push(nullptr, 0);
    drain();
    if (!reader->atEnd() || reader->failed()) ++rb.unfinished;
  }
  ::close(fd);
  return rb;
}

}  // namespace imagingtest
