/*
 * Presents a stored image as a copy source. The public creation functions build a file accessor
 * from a medium or a drive number and pass it to CopySourceImageImpl::create, which opens the
 * image, notes where its partitions start and tries to load its first sector. The queries then
 * walk the image's streams afresh on each call, so they rely on the image that create opened.
 * Streams that carry a defragmenting provider get their size limits from it, and one such stream
 * is enough for the image to count as defragmentable.
 */
#include "imaging/tasks/copysourceimage.h"

#include <algorithm>
#include <map>

#include "engine/enginelog.h"
#include "engine/fs/offsetprovider.h"
#include "engine/io/blockviews.h"
#include "engine/partition/parttypes.h"
#include "imaging/places/fataccessor.h"
#include "imaging/places/imagedescriptor.h"
#include "imaging/places/w32accessor.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

// The largest size an image area may be given without a stored limit: the
// reach of an MBR partition.
constexpr u64 kMbrReach = 0xFFFFFFFF;

// Looks for the NTFS provider first and falls back to the FAT one; null means the stream has
// neither. Both analyzeAreas and canDefrag use this lookup, so they agree on which streams have a
// provider.
Ref<DefragOffsetProvider> storedProvider(const Ref<ImageStreamVolume>& v) {
  Ref<DefragOffsetProvider> p = refCast<DefragOffsetProvider>(v->object(kTagNtfsDefragProvider));
  return p ? p : refCast<DefragOffsetProvider>(v->object(kTagFatProvider));
}

Ref<CopySourceImage> onMedium(Ref<Medium> medium, Ref<String> imageName, Ref<String> folder) {
  if (!medium || !medium->device()) return nullptr;
  // An offset of all ones stands for "no volume", and the window then begins at the start of the
  // device.
  const u64 offset = medium->volumeOffset() == kAllOnes64 ? 0 : medium->volumeOffset();
  Ref<FileAccessorFactory> f =
      createFileAccessorFactoryForDevice(WindowBlockDev::create(medium->device(), false, offset, kAllOnes64), false);
  return CopySourceImageImpl::create(f, medium, kAllOnes32, std::move(imageName), std::move(folder));
}

// Here the medium stays null and the drive number is set; onMedium does the reverse and passes all
// ones as the number.
Ref<CopySourceImage> onDrive(u32 drive, Ref<String> imageName, Ref<String> folder) {
  Ref<FileAccessorFactory> f = W32FileAccessorFactory::create(W32FileSys::create(), drive);
  return CopySourceImageImpl::create(f, nullptr, drive, std::move(imageName), std::move(folder));
}

}  // namespace

// The null folder makes CopySourceImageImpl::create fall back to kDefaultImageFolder.
Ref<CopySourceImage> CopySourceImage::create(Ref<Medium> medium, Ref<String> imageName) {
  return onMedium(std::move(medium), std::move(imageName), nullptr);
}
Ref<CopySourceImage> CopySourceImage::create(u32 driveNumber, Ref<String> imageName) {
  return onDrive(driveNumber, std::move(imageName), nullptr);
}
Ref<CopySourceImage> CopySourceImage::create(Ref<Medium> medium, Ref<String> imageName, Ref<String> folder) {
  return onMedium(std::move(medium), std::move(imageName), std::move(folder));
}
Ref<CopySourceImage> CopySourceImage::create(u32 driveNumber, Ref<String> imageName, Ref<String> folder) {
  return onDrive(driveNumber, std::move(imageName), std::move(folder));
}

Ref<CopySourceImageImpl> CopySourceImageImpl::create(Ref<FileAccessorFactory> factory, Ref<Medium> medium,
                                                     u32 driveNumber, Ref<String> imageName, Ref<String> folder) {
  if (!factory || !imageName) return nullptr;
  Ref<CopySourceImageImpl> s(new CopySourceImageImpl());
  s->factory_ = factory;
  s->medium_ = std::move(medium);
  s->driveNumber_ = driveNumber;
  s->imageName_ = imageName;
  s->folder_ = folder ? folder : String::create(kDefaultImageFolder);
  Ref<ImageStore> store = ImageStore::create(factory, s->folder_);
  s->image_ = store ? store->openImage(imageName) : nullptr;
  // The half-filled object is dropped here, so a caller never receives a source without an open
  // image.
  if (!s->image_) return nullptr;
  // Stream indexes run from 0 without gaps; the first null ends the walk.
  for (u32 i = 0;; ++i) {
    Ref<ImageStreamVolume> v = s->image_->openStream(i);
    if (!v) break;
    if (v->isPartition()) s->partitionStarts_.push_back(v->start());
  }
  // Needs the opened image. Its failure isn't reported: the source is still returned, just without
  // a partition table from this step.
  s->readFirstSector();
  return s;
}

void CopySourceImageImpl::readFirstSector() {
  Ref<ImageStreamVolume> v = image_->openStream(0);
  // Only a non-partition stream that begins at sector 0 can hold the disk's first sector.
  if (!v || v->isPartition() || v->start() != 0) return;
  Ref<StreamBlockCache> cache = StreamBlockCache::create(512, 512);
  Ref<BlockStreamReader> reader = cache ? BlockStreamReader::create(cache) : nullptr;
  if (!reader) return;
  Ref<InMemBuffer> window;
  v->getData(window, kAllOnes32);
  if (window) reader->push(InMemBuffer::create(window->current(), window->left()));
  v->consume(0);
  Ref<InMemBuffer> block = InMemBuffer::create();
  // Starts as an impossible number, so the block is taken as the partition table only if the cache
  // really reports it as block 0.
  u64 number = kAllOnes64;
  if (cache->nextBlock(*block, &number) && number == 0) mbr_ = MbrTable::create(block->current(), 512);
}

Ref<TList<AreaInfo>> CopySourceImageImpl::analyzeAreas() {
  // Keyed by start sector, so the result comes out in disk order whatever the order of the
  // streams.
  std::map<u64, AreaInfo> byStart;
  for (u32 i = 0;; ++i) {
    Ref<ImageStreamVolume> v = image_->openStream(i);
    if (!v) break;
    const bool partition = v->isPartition();
    const bool canResize = v->fileSystemType() != kAllOnes32;
    // The highest block counts from 0, hence the + 1. All ones is kept as it is, since adding 1
    // would wrap it to 0.
    const u64 stored = v->highestBlock() == kAllOnes64 ? kAllOnes64 : v->highestBlock() + 1;
    u64 sectors = stored;
    u64 limit = kMbrReach;
    if (Ref<DefragOffsetProvider> p = storedProvider(v)) {
      // The provider's own figures replace both the stored extent and the MBR limit.
      sectors = p->requiredSectors();
      limit = p->sectorCeiling();
    }
    AreaInfo a;
    // Example without a provider: size 5000 and highest block 1199 give sectors = 1200, so the
    // current size is 5000 and the minimum 1200. The maximum is 0xFFFFFFFF if the file system type
    // is known, otherwise 5000.
    a.currentSize = std::max(v->sizeInSectors(), sectors);
    a.minSize = sectors;
    // An area can always keep the size it has: a limit below it (a damaged
    // or foreign record) is lifted to it.
    a.maxSize = std::max(canResize ? limit : stored, a.currentSize);
    a.maxRecommended = a.maxSize;
    StdIO::stdOutPrinter()->print("sparsalib.copysource").print(" : ").print(u64{311}).endl();
    StdIO::stdOutPrinter()->print("max_size").print(" = ").hex().print(a.maxSize).endl();
    StdIO::stdOutPrinter()->print("canResize").print(" = ").print(canResize).endl();
    a.label = v->label();
    a.volumeId = v->volumeId();
    a.flags = 0;
    a.fileSystemName = fileSystemTypeName(static_cast<FileSystemType>(v->fileSystemType()));
    // Keeps the stream index, because the position in the sorted list may differ from it.
    a.tagId = i;
    // A non-partition stream is the boot area only at index 0; later ones are gaps.
    a.areaType = partition ? kAreaPartition : i == 0 ? kAreaBoot : kAreaGap;
    a.blockSize = v->originalSectorSize();
    byStart.emplace(v->start(), a);  // of equal starts, the first stays
  }
  Ref<TList<AreaInfo>> out = TList<AreaInfo>::create();
  for (auto& [start, a] : byStart) out->append(a);
  return out;
}

bool CopySourceImageImpl::isAligned() {
  Ref<ImageDescriptor> d = image_->describe();
  // Falls back to 512 bytes when the image has no descriptor.
  const u64 sectorSize = d ? d->originalSectorSize() : 512;
  for (Ref<ImageFile::StreamEnumerator> e = image_->createStreamEnumerator(); e->hasMore(); e->next()) {
    Ref<ImageStreamVolume> v = e->current();
    // With 512-byte sectors, a start of 63 is byte 32256, which leaves 512 over 1024 and fails; a
    // start of 2048 passes. Streams of other types aren't tested, so an image without types 2 and
    // 3 counts as aligned.
    if ((v->type() == 2 || v->type() == 3) && (v->start() * sectorSize) % 1024 != 0) return false;
  }
  return true;
}

bool CopySourceImageImpl::canDefrag() {
  for (Ref<ImageFile::StreamEnumerator> e = image_->createStreamEnumerator(); e->hasMore(); e->next()) {
    if (storedProvider(e->current())) return true;
  }
  return false;
}

}  // namespace Orvane14
