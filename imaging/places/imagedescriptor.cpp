/*
 * Describes images and directories through one interface, in three forms: live answers computed
 * from an opened image's header, a snapshot of such answers, and a plain directory entry. The
 * enumerator ties them together: it tries each named entry of a directory as an image, has the
 * opened image describe itself, copies the answers into a snapshot and gives that the entry's
 * name. Entries that do not open as images are listed only if they are directories.
 */
#include "imaging/places/imagedescriptor.h"

#include "engine/enginelog.h"
#include "imaging/format/imageformat.h"
#include "imaging/places/imagestore.h"

namespace Orvane14 {

namespace {

// Figures read from an image are outside input: sums saturate instead of
// wrapping.
u64 addSat(u64 a, u64 b) noexcept { return a + b < a ? kAllOnes64 : a + b; }

}  // namespace

// ---- from the header ----

Ref<ImageFileDescriptor> ImageFileDescriptor::create(Ref<ImageHeader> header) {
  if (!header) return nullptr;
  return Ref<ImageFileDescriptor>(new ImageFileDescriptor(std::move(header)));
}

void ImageFileDescriptor::setVolumeFigures(bool valid, u64 a, u64 b, u64 c) noexcept {
  figuresValid_ = valid;
  figureA_ = a;
  figureB_ = b;
  figureC_ = c;
}

Ref<String> ImageFileDescriptor::name() { return header_->name() ? header_->name() : String::create(); }

u64 ImageFileDescriptor::storedBytes() {
  u64 sum = 0;
  for (u32 i = 0; i < header_->streamCount(); ++i) sum = addSat(sum, header_->stream(i)->length());
  return sum;
}

// The first stream decides before the count does: a raw first stream makes a sector image however
// many follow, and a partition stream makes a partition image only when it stands alone. A
// partition stream followed by a second stream is therefore kImage.
u32 ImageFileDescriptor::kind() {
  const u32 n = header_->streamCount();
  if (n == 0) return kSectorImage;
  const u32 first = header_->stream(0)->streamType();
  if (first == kStoredRaw) return kSectorImage;
  if (first == kStoredPartition && n == 1) return kPartitionImage;
  return kImage;
}

void ImageFileDescriptor::date(DateTimeFields* out) {
  if (!out) return;
  const ImageDateFields& d = header_->date();
  *out = DateTimeFields{d.day, d.month, d.year, d.hour, d.minute, d.second};
}

u64 ImageFileDescriptor::sizeBlocks(u32 which) {
  if (which == 1) {
    u64 span = 0;
    for (u32 i = 0; i < header_->streamCount(); ++i) {
      const Ref<StreamDescriptor> s = header_->stream(i);
      // The stream's last block in image terms. A stream at start 0 with highest block 99 and one
      // at start 2048 with highest block 999 end at 99 and 3047, so the span returned is 3048. The
      // largest end wins, so the order of the streams does not matter.
      const u64 end = addSat(s->start(), s->highestBlock());
      if (end > span) span = end;
    }
    return addSat(span, 1);
  }
  for (u32 i = 0; i < header_->streamCount(); ++i) {
    if (header_->stream(i)->streamType() == kStoredPartition) return header_->stream(i)->highestBlock();
  }
  return 0;
}

bool ImageFileDescriptor::isIncomplete() {
  for (u32 i = 0; i < header_->streamCount(); ++i) {
    if (header_->stream(i)->incomplete()) return true;
  }
  return false;
}

bool ImageFileDescriptor::volumeFigures(u64* a, u64* b, u64* c) {
  if (a) *a = figureA_;
  if (b) *b = figureB_;
  if (c) *c = figureC_;
  return figuresValid_;
}

bool ImageFileDescriptor::isSectorImage() {
  // Unlike kind(), which also calls an image without streams a sector image, this needs a raw
  // first stream.
  return header_->streamCount() > 0 && header_->stream(0)->streamType() == kStoredRaw;
}

bool ImageFileDescriptor::hasAllBlocks() {
  for (u32 i = 0; i < header_->streamCount(); ++i) {
    const Ref<StreamDescriptor> s = header_->stream(i);
    // Blocks count from 0, so a highest block of 99 needs 100 blocks. An image without streams
    // passes.
    if (s->blockCount() < addSat(s->highestBlock(), 1)) return false;
  }
  return true;
}

u32 ImageFileDescriptor::originalSectorSize() { return header_->originalSectorSize(); }

// ---- snapshots ----

Ref<ImageDescriptorImpl> ImageDescriptorImpl::create(const Ref<ImageDescriptor>& source) {
  if (!source) return nullptr;
  Ref<ImageDescriptorImpl> d(new ImageDescriptorImpl());
  d->name_ = source->name();
  d->storedBytes_ = source->storedBytes();
  d->kind_ = source->kind();
  d->reserved_ = source->reserved();
  source->date(&d->date_);
  d->sizeBlocks1_ = source->sizeBlocks(1);
  // The partition's own size, as the source answers it (a listed image
  // answers the same as the opened one).
  d->sizeBlocks2_ = source->sizeBlocks(2);
  d->isIncomplete_ = source->isIncomplete();
  d->figuresValid_ = source->volumeFigures(&d->figureA_, &d->figureB_, &d->figureC_);
  d->isSectorImage_ = source->isSectorImage();
  d->hasAllBlocks_ = source->hasAllBlocks();
  d->originalSectorSize_ = source->originalSectorSize();
  return d;
}

bool ImageDescriptorImpl::volumeFigures(u64* a, u64* b, u64* c) {
  if (a) *a = figureA_;
  if (b) *b = figureB_;
  if (c) *c = figureC_;
  return figuresValid_;
}

Ref<DirectoryEntryDescriptor> DirectoryEntryDescriptor::create(Ref<String> name, const DateTimeFields& date,
                                                               bool isDirectory) {
  return Ref<DirectoryEntryDescriptor>(new DirectoryEntryDescriptor(std::move(name), date, isDirectory));
}

// ---- the enumerator ----

Ref<ImageEnumeratorImpl> ImageEnumeratorImpl::create(Ref<FileAccessorFactory> factory) {
  if (!factory) return nullptr;
  return Ref<ImageEnumeratorImpl>(new ImageEnumeratorImpl(std::move(factory)));
}

Ref<ImageDescriptorList> ImageEnumeratorImpl::list(Ref<FileNameSet> directory) {
  Ref<ImageDescriptorList> result = ImageDescriptorList::create();
  const Ref<String> s = directory ? directory->toString() : String::create();
  elog(kLogInfo)->print("Listing images in ").print(s).endl();
  Ref<ImageStore> store = ImageStore::create(factory_, s);
  Ref<AccessorDirEnumerator> entries = factory_->list(s);
  if (!store || !entries) return result;
  u32 directories = 0;
  for (Ref<AccessorDirEntry> e = entries->next(); e; e = entries->next()) {
    const Ref<String> n = e->name();
    if (!n) continue;
    // Whether the entry opens decides if it is an image; its file flag is looked at only after
    // that fails.
    if (Ref<ImageFile> image = store->openImage(n)) {
      Ref<ImageDescriptorImpl> d = ImageDescriptorImpl::create(image->describe());
      if (d) {
        // Listed under its directory's name, whatever the header says.
        d->setName(n);
        result->append(d);
      }
    } else if (e->isFile() == 0) {
      DateTimeFields date;
      e->date(&date);
      // Trying to list the directory shows whether it can be walked into. One that gives no
      // enumerator still appears in the result, but as kOtherEntry.
      const bool listable = factory_->list(factory_->join(s, n)) != nullptr;
      // The running count is the insert position, which keeps directories ahead of images: the
      // entries image1, dir1, image2, dir2 put dir1 at 0 and dir2 at 1, giving dir1, dir2, image1,
      // image2.
      result->insert(directories++, DirectoryEntryDescriptor::create(n, date, listable));
    }
  }
  return result;
}

}  // namespace Orvane14
