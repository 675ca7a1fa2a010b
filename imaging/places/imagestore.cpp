/*
 * Opens stored images for reading, judges whether they can be restored whole and makes the writers
 * of new ones. The store joins its base folder with a name; the image file lists that directory,
 * loads the header from an .img entry and keeps it for later calls. Streams are opened on demand
 * from the header's descriptors, and their file system is recognised by peeking at the input. An
 * image whose header did not load is still an object, so its methods test for the header first.
 * The jobs run one step, store the outcome and then post a semaphore.
 */
#include "imaging/places/imagestore.h"

#include "engine/enginelog.h"
#include "imaging/format/imageformat.h"
#include "imaging/places/imagedescriptor.h"

namespace Orvane14 {

namespace {

// Cache size and block size used by recognise(): 4096 / 512 gives room for 8 blocks, which keeps a
// look at a stream small.
constexpr u32 kSniffBytes = 4096;
constexpr u32 kSniffBlock = 512;

// Sector sizes an image may claim: its figures are divided by it.
bool isSaneSectorSize(u32 s) noexcept { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; }

// Compares without regard to case, so "a.img" and "A.IMG" both match. The length test comes first
// because substr would otherwise start before the name.
bool endsWithImg(std::string_view n) {
  if (n.size() < 4) return false;
  const std::string_view t = n.substr(n.size() - 4);
  return t[0] == '.' && String::lower(t[1]) == 'i' && String::lower(t[2]) == 'm' && String::lower(t[3]) == 'g';
}

}  // namespace

// ---- stream volumes ----

Ref<ImageStreamVolume> ImageStreamVolume::create(Ref<FileAccessorFactory> factory, Ref<String> directory,
                                                 Ref<StreamDescriptor> d, u32 originalSectorSize) {
  if (!factory || !d) return nullptr;
  // The name comes from the image header, so it is checked before it is joined to the directory
  // and opened.
  if (!isValidStreamName(d->name())) {
    elog(kLogError)->print("Refused stream name in ").print(directory).endl();
    return nullptr;
  }
  // A null input is not refused here: such a volume still answers its figures, but gives empty
  // windows and recognises nothing.
  Ref<ImageStreamVolume> v(new ImageStreamVolume());
  // No descriptor of this system carries filters, so the data file is read as it is.
  v->input_ = factory->openRead(factory->join(directory, d->name()));
  v->start_ = d->start();
  v->length_ = d->length();
  v->blockCount_ = d->blockCount();
  v->highestBlock_ = d->highestBlock();
  v->type_ = areaTypeOfStored(d->streamType());
  v->originalSectorSize_ = originalSectorSize;
  // Objects are added in the descriptor's order, which object() relies on when it asks for index 0
  // of a tag.
  for (Ref<ObjectEnumerator> e = d->createEnumerator(); e && e->hasMore(); e->next()) v->objects_->add(e->current());
  return v;
}

void ImageStreamVolume::getDataInner(Ref<InMemBuffer>& window, u32 maxBytes) {
  if (input_) {
    input_->getData(window, maxBytes);
  } else {
    window = InMemBuffer::create();
  }
}

void ImageStreamVolume::consumeInner(u32 n) {
  if (input_) input_->consume(n);
}

// Tries to find a file system in the input's current window. It has to run before stream data are
// consumed, as the boot sector lies at the start. Only success is remembered; after a failure the
// next caller looks again.
bool ImageStreamVolume::recognise() {
  if (recognised_) return true;
  if (!input_) return false;
  Ref<StreamBlockCache> cache = StreamBlockCache::create(kSniffBytes, kSniffBlock);
  if (!cache) return false;
  Ref<BlockStreamReader> reader = BlockStreamReader::create(cache);
  Ref<InMemBuffer> window;
  input_->getData(window, kAllOnes32);
  // The reader is given a buffer object of its own, so the window that belongs to the input is not
  // the one handed to push.
  if (window) reader->push(InMemBuffer::create(window->current(), window->left()));
  // Taking zero bytes ends the peek without moving the input on, so a later reader still gets the
  // stream from its first byte.
  input_->consume(0);
  u8* data = nullptr;
  u64 first = 0;
  u32 count = 0;
  // Filled as a local and copied to content_ only on success, so a failed look leaves the stored
  // figures untouched.
  FileSystemInfo info;
  if (cache->nextRun(&data, &first, &count) &&
      isFileSystemBootSector(data, count * kSniffBlock, &info)) {
    content_ = info;
    recognised_ = true;
  }
  return recognised_;
}

// With a recognised file system of 1000 units of 4096 bytes and 512-byte sectors the answer is
// 8000. Otherwise a highest block of 99 gives 100.
u64 ImageStreamVolume::sizeInSectors() {
  if (recognise() && originalSectorSize_ != 0) {
    return content_.totalUnits * content_.unitSize / originalSectorSize_;
  }
  return highestBlock_ + 1;
}

u32 ImageStreamVolume::fileSystemType() { return recognise() ? content_.fsType : kAllOnes32; }

Ref<String> ImageStreamVolume::label() {
  if (recognise() && content_.label) return content_.label;
  return String::create("RAW");
}

ByteVector ImageStreamVolume::volumeId() { return recognise() ? content_.volumeId : ByteVector(); }

Ref<Serializable> ImageStreamVolume::object(u32 tag) { return objects_->get(tag, 0); }

// ---- image files ----

Ref<ImageFile> ImageFile::create(Ref<FileAccessorFactory> factory, Ref<String> baseDirectory, Ref<String> name) {
  if (!factory) return nullptr;
  if (!baseDirectory) baseDirectory = String::create();
  if (!isValidImageName(name) || !isValidImageFolder(baseDirectory)) {
    elog(kLogError)->print("Refused image name ").print(name ? name : String::create()).endl();
    // A refused name gives an image without header and with an empty directory, not null; callers
    // tell the cases apart with hasHeader().
    return Ref<ImageFile>(new ImageFile(factory, String::create()));
  }
  Ref<ImageFile> img(new ImageFile(factory, factory->join(baseDirectory, name)));
  Ref<AccessorDirEnumerator> e = factory->list(img->directory_);
  if (!e) return img;
  Ref<String> candidate;
  // The whole listing is walked and a later match replaces an earlier one, so with several .img
  // entries the last one listed is used.
  for (Ref<AccessorDirEntry> entry = e->next(); entry; entry = e->next()) {
    // A listed name is outside input too: only a plain name is taken.
    if (endsWithImg(entry->name()->view()) && accessor::isPlainName(entry->name()->view()))
      candidate = factory->join(img->directory_, entry->name());
  }
  // The listing is released before the header file is opened.
  e = nullptr;
  if (!candidate) return img;
  Ref<InFilterBase> in = factory->openRead(candidate);
  Ref<ImageHeader> h = ImageHeader::create();
  if (!in || !h->load(in)) {
    elog(kLogError)->print("Cannot read the image header ").print(candidate).endl();
    return img;
  }
  if (!isSaneSectorSize(h->originalSectorSize())) {
    elog(kLogError)->print("Image ").print(candidate).print(" claims sectors of ").hex().print(h->originalSectorSize())
        .print(" bytes").endl();
    return img;
  }
  // Set only after the load and the sector size check, so a header that is present has a non-zero
  // sector size to divide by.
  img->header_ = h;
  return img;
}

Ref<ImageStreamVolume> ImageFile::openStream(u32 index) {
  if (!header_) {
    elog(kLogWarning)->print("Opening non-existent file").endl();
    return nullptr;
  }
  Ref<StreamDescriptor> d = header_->stream(index);
  if (!d) return nullptr;
  return ImageStreamVolume::create(factory_, directory_, d, header_->originalSectorSize());
}

namespace {

// A name as a reason may show it: printable ASCII, the rest as '?'.
std::string shown(const Ref<String>& name) {
  std::string out;
  if (!name) return out;
  // Works byte by byte. Bytes from 0x80 up become '?' whether char is signed or not: as negative
  // values they fail the first test, as positive ones the second.
  for (char c : name->view()) out += c >= 0x20 && c < 0x7F ? c : '?';
  return out;
}

// Digits are put in front from the lowest up: 0x1F yields "F", then "1F". The loop runs at least
// once, so zero gives "0x0".
std::string hexText(u64 v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

// The bytes of a file and its continuation parts; false when the file
// itself is missing.
bool dataFileBytes(FileAccessorFactory& factory, const Ref<String>& path, u64* bytes) {
  *bytes = 0;
  // Parts are counted from 0 until one does not open. With parts 0 and 1 present the sum covers
  // both and the answer is true; a gap ends the count, even if later parts exist.
  for (u32 part = 0;; ++part) {
    Ref<AccessorFile> f = factory.openFile(accessor::partName(path, part), 0);
    if (!f) return part != 0;
    *bytes += f->size();
  }
}

// Why one stream entry cannot be restored, or empty.
std::string entryFault(const Ref<StreamDescriptor>& d, u32 sectorSize) {
  // The checks build on each other: the range test further down makes the later additions to
  // highestBlock() free of overflow, so the order matters.
  if (d->incomplete()) return "is not finished (the image is incomplete)";
  if (!isValidStreamName(d->name())) return "has a name that is refused (\"" + shown(d->name()) + "\")";
  if (d->streamType() < kStoredTypeLowest || d->streamType() > kStoredTypeHighest)
    return "has an unknown stream type " + hexText(d->streamType());
  // Every byte of an area must be addressable on a source of this sector
  // size: start and blocks stay below 2^63 bytes.
  const u64 reach = (u64{1} << 63) / sectorSize;
  // With 512-byte sectors the reach is 2^54. The sum of start and highest block is tested by
  // subtraction, which cannot wrap since start is already known to be below the reach.
  if (d->start() >= reach || d->highestBlock() >= reach - d->start())
    return "lies out of range (start " + std::to_string(d->start()) + ", highest block " +
           std::to_string(d->highestBlock()) + ")";
  // Blocks count from 0, so a highest block of 99 allows at most 100 blocks. Fewer are accepted.
  if (d->blockCount() > d->highestBlock() + 1)
    return "claims more blocks (" + std::to_string(d->blockCount()) + ") than its highest block " +
           std::to_string(d->highestBlock()) + " allows";
  if (d->length() >= (u64{1} << 63) || d->length() < kEndMarkerBytes)
    return "claims a data file of " + std::to_string(d->length()) + " bytes";
  const UnreadableBlocks& u = d->unreadable();
  if (u.count > d->blockCount())
    return "claims " + std::to_string(u.count) + " unreadable blocks of its " + std::to_string(d->blockCount());
  u64 listed = 0;
  u64 next = 0;
  // Ranges must be ascending and must not overlap. After 5 to 7, next is 8: a range 8 to 9 passes
  // and brings listed to 5, while 7 to 9 is refused.
  for (const auto& [first, last] : u.ranges) {
    if (first < next || last < first || last > d->highestBlock())
      return "lists unreadable blocks out of range (" + std::to_string(first) + " to " + std::to_string(last) + ")";
    listed += last - first + 1;
    next = last + 1;
  }
  // The list may name fewer blocks than the count, but not more.
  if (listed > u.count)
    return "lists more unreadable blocks (" + std::to_string(listed) + ") than it counts (" +
           std::to_string(u.count) + ")";
  return {};
}

}  // namespace

Ref<String> ImageFile::restoreFault() {
  if (!header_) return String::create("the image header cannot be read");
  const u32 n = header_->streamCount();
  if (n == 0) return String::create("the image holds no stream");
  const u32 sectorSize = header_->originalSectorSize();
  // Stops at the first stream with a fault, so the reason names one stream even when several are
  // bad.
  for (u32 i = 0; i < n; ++i) {
    Ref<StreamDescriptor> d = header_->stream(i);
    std::string why = d ? entryFault(d, sectorSize) : std::string("is missing");
    if (why.empty()) {
      // The files are looked at only when the entry itself passed, so a refused name is never
      // joined to the directory here. Extra bytes beyond the stated length are accepted.
      u64 bytes = 0;
      const Ref<String> path = factory_->join(directory_, d->name());
      if (!dataFileBytes(*factory_, path, &bytes)) {
        why = "has no data file (\"" + shown(d->name()) + "\" is missing)";
      } else if (bytes < d->length()) {
        why = "has a data file of " + std::to_string(bytes) + " bytes where " + std::to_string(d->length()) +
              " were written (cut short)";
      }
    }
    if (!why.empty()) {
      Ref<String> reason = String::create("stream " + std::to_string(i) + " of the image " + why);
      elog(kLogError)->print(reason).print(" (").print(directory_).print(")").endl();
      return reason;
    }
  }
  return nullptr;
}

u64 ImageFile::unreadableBlocks() const {
  u64 sum = 0;
  if (!header_) return 0;
  for (u32 i = 0; i < header_->streamCount(); ++i) {
    Ref<StreamDescriptor> d = header_->stream(i);
    const u64 c = d ? d->unreadable().count : 0;
    // The sum stays at the largest u64 instead of wrapping round to a small, harmless-looking
    // number.
    sum = c > kAllOnes64 - sum ? kAllOnes64 : sum + c;
  }
  return sum;
}

Ref<ImageDescriptor> ImageFile::describe() {
  if (!header_) return nullptr;
  Ref<ImageFileDescriptor> d = ImageFileDescriptor::create(header_);
  // Counts down without an unsigned underflow: for three streams i takes 2, 1 and 0. The first hit
  // from the end wins.
  for (u32 i = header_->streamCount(); i-- > 0;) {
    if (header_->stream(i)->streamType() != kStoredPartition) continue;
    Ref<ImageStreamVolume> v = openStream(i);
    if (v && v->fileSystemType() != kAllOnes32) {
      d->setVolumeFigures(true, d->sizeBlocks(1), kAllOnes64, kAllOnes64);
      break;
    }
  }
  return d;
}

Ref<ImageFile::StreamEnumerator> ImageFile::createStreamEnumerator() {
  // The enumerator holds a reference to the image, which therefore outlives its other owners while
  // streams are walked.
  return Ref<StreamEnumerator>(new StreamEnumerator(Ref<ImageFile>(this)));
}

Ref<ImageStreamVolume> ImageFile::StreamEnumerator::current() {
  // hasMore() and current() share one opened stream per position. The initial all-ones mark
  // differs from position 0, so the first call opens; a null answer is remembered as well.
  if (cachedFor_ != counter_) {
    cached_ = image_->openStream(counter_);
    cachedFor_ = counter_;
  }
  return cached_;
}

// ---- the store ----

Ref<ImageStore> ImageStore::create(Ref<FileAccessorFactory> factory, Ref<String> baseDirectory) {
  if (!factory) return nullptr;
  return Ref<ImageStore>(new ImageStore(std::move(factory), baseDirectory ? baseDirectory : String::create()));
}

Ref<ImageFile> ImageStore::openImage(Ref<String> name) {
  Ref<ImageFile> img = ImageFile::create(factory_, base_, std::move(name));
  // Turns an image object without header into null, so callers of the store need a single test.
  return img && img->hasHeader() ? img : nullptr;
}

Ref<Object> ImageStore::createImageWriterObject(Ref<String> name, bool compressed, u32 originalSectorSize) {
  // Same writer seen as a plain Object; whether the name was taken is not reported on this way.
  return createImageWriter(std::move(name), compressed, originalSectorSize);
}

Ref<ImageDirectoryWriter> ImageStore::createImageWriter(Ref<String> name, bool compressed, u32 originalSectorSize,
                                                        bool* taken) {
  return ImageDirectoryWriter::create(factory_, base_, std::move(name), compressed, 0, originalSectorSize, taken);
}

bool imageExists(Ref<String> name, Ref<ImageStore> store) {
  if (!store || !name) return false;
  // Existence means that a header could be loaded: a directory whose header is unreadable counts
  // as absent.
  return store->openImage(name) || store->openImage(name->concat(".img"));
}

// ---- jobs ----

Ref<StreamPushJob> StreamPushJob::create(Ref<BlockStreamReader> reader, Ref<InFilterBase> input) {
  return Ref<StreamPushJob>(new StreamPushJob(std::move(reader), std::move(input)));
}

u32 StreamPushJob::run() {
  Ref<InMemBuffer> window;
  input_->getData(window, kAllOnes32);
  result_ = window ? reader_->push(window) : 0;
  // Consumes exactly what the reader accepted, so the rest of the window is offered again on the
  // next run.
  input_->consume(result_);
  // Posted after result_ is set, because the waiting thread reads the result once the semaphore
  // lets it go.
  done_->post();
  return 0;
}

Ref<CallJob> CallJob::create(Call call, Ref<Object> argument) {
  return Ref<CallJob>(new CallJob(std::move(call), std::move(argument)));
}

u32 CallJob::run() {
  // An empty call is not invoked and counts as 0.
  result_ = call_ ? call_(argument_) : 0;
  done_->post();
  return 0;
}

Ref<WriteAllJob> WriteAllJob::create() { return Ref<WriteAllJob>(new WriteAllJob()); }

u32 WriteAllJob::run() {
  // Of 100 bytes, writes of 60, 30 and then 0 leave done_ at 90 and failed_ true. Without an
  // output nothing is written, which is a failure unless the total is 0.
  while (output_ && done_ < total_) {
    const u32 n = output_->write(data_ + done_, total_ - done_);
    if (n == 0) break;
    done_ += n;
  }
  failed_ = done_ < total_;
  sem_->post();
  // The return value does not carry the outcome; failed() and done() do, once the semaphore is
  // posted.
  return 0;
}

}  // namespace Orvane14
