/*
 * Builds an image directory whose header file keeps step with its streams. create claims the
 * directory; createStream records an incomplete descriptor and returns an output that feeds the
 * data file; closing that output hands its figures to finishStream, which syncs a complete
 * stream's files and puts the final descriptor in the header. Each output holds a reference to the
 * writer, so the writer outlives its outputs. lock_ serialises the steps that change the header,
 * commit and discard. In all-or-nothing mode no header is written before commit, and releasing the
 * writer without it removes the directory.
 */
#include "imaging/places/imagedirwriter.h"

#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "imaging/format/imageformat.h"
#include "platform/stream/emb.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

namespace {

// Collects a header's bytes before any of them goes to the disk.
class ByteSink : public OutStrm {
 public:
  static Ref<ByteSink> create() { return Ref<ByteSink>(new ByteSink()); }
  u32 write(const void* buffer, u32 len) override {
    bytes.append(static_cast<const char*>(buffer), len);
    return len;
  }
  std::string bytes;

 private:
  ByteSink() = default;
};

bool isPlainFolderName(std::string_view c) {
  return accessor::isPlainName(c);
}

}  // namespace

bool isValidImageName(const Ref<String>& name) {
  return name && accessor::isPlainName(name->view());
}

bool isValidImageFolder(const Ref<String>& folder) {
  if (!folder) return false;
  const std::string_view f = folder->view();
  // Checks each component between separators. For "a/b" (size 3) the rounds take "a" with i = 0
  // and "b" with i = 2, then i = 4 ends the loop; setting j to the size is what gets the last
  // component checked. Empty components, as in "a//b" or "a/", are passed over.
  size_t i = 0;
  while (i <= f.size()) {
    size_t j = f.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = f.size();
    const std::string_view c = f.substr(i, j - i);
    if (!c.empty() && !isPlainFolderName(c)) return false;
    i = j + 1;
  }
  return true;
}

bool isValidStreamName(const Ref<String>& name) {
  if (!name) return false;
  const std::string_view n = name->view();
  // Needs its own test: the 't' in "data" is not a hexadecimal digit, so the loop below would
  // refuse it.
  if (n == kRawStreamName) return true;
  if (n.empty() || n.size() > kMaxStreamNameDigits) return false;
  for (char c : n) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

// ---- the stream output ----

ImageStreamOutput::ImageStreamOutput(Ref<String> name, Ref<ImageDirectoryWriter> writer, u64 start, u32 type)
    : writer_(std::move(writer)), name_(std::move(name)), start_(start), type_(type) {
  data_ = writer_->openFile(name_);
}

Ref<ImageStreamOutput> ImageStreamOutput::create(Ref<String> name, Ref<ImageDirectoryWriter> writer, u64 start,
                                                 u32 type) {
  if (!writer || !isValidStreamName(name)) return nullptr;
  return Ref<ImageStreamOutput>(new ImageStreamOutput(std::move(name), std::move(writer), start, type));
}

ImageStreamOutput::~ImageStreamOutput() {
  // Release is the last chance to store the descriptor, and a failure here can only be logged, so
  // a caller that needs the result must call close() itself. close() has to run in this destructor
  // and not in a base class's, where the virtual eofInner would no longer reach this class. An
  // abandoned output already counts as closed and passes silently.
  if (!closed_ && !close()) elog(kLogError)->print("Stream ").print(name_).print(" of ").print(writer_->directoryPath())
                    .print(" was not stored whole").endl();
}

void ImageStreamOutput::getBufferInner(Ref<MemBuffer>& out) {
  if (data_) {
    data_->getBuffer(out);
  } else {
    out = nullptr;
  }
}

u32 ImageStreamOutput::commitInner(u32 n) {
  if (!data_) return 0;
  const u32 done = data_->commit(n);
  // Only bytes the data file took are counted: if it takes 1000 of 4096, written_ grows by 1000
  // and failed_ is set. Nothing clears failed_ again, so close() reports the loss however well
  // later writes go.
  if (done < n) failed_ = true;
  written_ += done;
  return done;
}

void ImageStreamOutput::eofInner() {
  if (data_) data_->eof();
}

void ImageStreamOutput::addObject(Ref<Serializable> object) {
  if (object) objects_->add(std::move(object));
}

void ImageStreamOutput::addIndexEntry(u64 streamOffset, u64 firstBlock) {
  if (!indexTried_) {
    indexTried_ = true;
    Ref<OutFilterBase> f = writer_->openFile(name_->concat(kIndexSuffix));
    if (f) index_ = OutBuffer::create(f, kIndexBuffer);
  }
  if (!index_) return;
  IndexRecord rec;
  // Both numbers are stored little-endian on any host, 8 bytes each: an offset of 4096 becomes 00
  // 10 followed by six 00 bytes.
  le::put64(rec.streamOffset, streamOffset);
  le::put64(rec.firstBlock, firstBlock);
  if (index_->write(&rec, kIndexRecordBytes) != kIndexRecordBytes) failed_ = true;
}

bool ImageStreamOutput::close() {
  if (closed_) return !failed_;
  closed_ = true;
  // The data and the index must both be ended before finishStream, because it syncs the files and
  // may then mark the stream complete; bytes still held in a buffer would miss that sync. closed_
  // is already set, so the destructor does not repeat the work after an explicit close().
  eof();
  if (index_) {
    // Flushed explicitly because releasing the buffer gives no result to check.
    if (!index_->flush()) failed_ = true;
    // The buffered index ends its file when it is released.
    index_ = nullptr;
  }
  if (!writer_->finishStream(name_, start_, type_, written_, blockCount_, highestBlock_, complete_, objects_,
                             unreadable_))
    failed_ = true;
  if (!data_) failed_ = true;
  return !failed_;
}

// ---- the writer ----

ImageDirectoryWriter::ImageDirectoryWriter(Ref<FileAccessorFactory> factory, Ref<String> directory,
                                           Ref<String> imageName, bool compressed, u32 reserved,
                                           u32 originalSectorSize)
    : factory_(std::move(factory)), reserved_(reserved), compressed_(compressed),
      header_(ImageHeader::create(imageName, String::create("Vortaly"), String::create(), originalSectorSize)),
      directory_(std::move(directory)), imageName_(std::move(imageName)) {}

Ref<ImageDirectoryWriter> ImageDirectoryWriter::create(Ref<FileAccessorFactory> factory, Ref<String> baseDirectory,
                                                       Ref<String> imageName, bool compressed, u32 reserved,
                                                       u32 originalSectorSize, bool* taken) {
  if (taken) *taken = false;
  if (!factory) return nullptr;
  if (!isValidImageName(imageName) || !isValidImageFolder(baseDirectory ? baseDirectory : String::create())) {
    elog(kLogError)->print("Refused image name ").print(imageName ? imageName : String::create()).endl();
    return nullptr;
  }
  Ref<String> dir = factory->join(baseDirectory ? baseDirectory : String::create(), imageName);
  // The name is claimed before anything is written: of two runs that make
  // one image, only one gets its directory.
  std::vector<Ref<String>> made;
  FileAccessorFactory::Claim outcome = FileAccessorFactory::Claim::Failed;
  // The callback judges the entries of a directory that already exists: leftovers of an unfinished
  // run under the same name may be taken over, anything else may not. The folders created on the
  // way come back in made, so that discard can remove them.
  Ref<Object> claim = factory->claimDirectory(
      dir, [&](const std::vector<Ref<String>>& entries) { return isUnfinishedImage(entries, imageName); }, &outcome,
      &made);
  if (!claim) {
    if (taken) *taken = outcome == FileAccessorFactory::Claim::Taken;
    elog(kLogError)->print(outcome == FileAccessorFactory::Claim::Taken ? "The image name is taken: "
                                                                         : "Cannot make the image directory ")
        .print(dir).endl();
    return nullptr;
  }
  Ref<ImageDirectoryWriter> w(
      new ImageDirectoryWriter(factory, dir, imageName, compressed, reserved, originalSectorSize));
  w->claim_ = std::move(claim);
  w->madeFolders_ = std::move(made);
  // Compressed streams are made by the block-stream writers before the data
  // reach this writer; the flag is only kept. Nothing is wrong with that,
  // so it is no error: a trace line says it for whoever follows the writer.
  if (compressed) elog(kLogTrace)->print("Image writer: streams arrive compressed by their block writers").endl();
  w->copyEmbedded("__desktop.ini", "desktop.ini");
  w->copyEmbedded("__vortaly.ico", "vortaly.ico");
  // Windows Explorer honours a folder's desktop.ini only when the folder has the read-only or
  // system attribute. On a Windows folder this attribute does not stop files from being created
  // inside, so the streams can still be written.
  factory->setAttribute(dir, String::create("readonly"), String::create("true"));
  return w;
}

// Runs only after the last stream output has let go of its reference, so no output is still
// writing into the directory that discard removes.
ImageDirectoryWriter::~ImageDirectoryWriter() { discard(); }

bool ImageDirectoryWriter::commit() {
  Mon::Guard g(lock_);
  // Only a whole image is made visible.
  if (header_->streamCount() == 0) return false;
  for (u32 i = 0; i < header_->streamCount(); ++i) {
    Ref<StreamDescriptor> d = header_->stream(i);
    if (!d || d->incomplete()) return false;
  }
  // Must be set before the call: while an all-or-nothing image is uncommitted, rewriteHeader
  // returns true without writing anything. It is taken back on failure so that discard still
  // removes the image.
  committed_ = true;
  if (rewriteHeader()) return true;
  committed_ = false;
  return false;
}

void ImageDirectoryWriter::discard() {
  Mon::Guard g(lock_);
  if (!allOrNothing_ || committed_ || discarded_) return;
  discarded_ = true;
  elog(kLogInfo)->print("Removing the unfinished image ").print(directory_).endl();
  if (!factory_->unlink(directory_, true))
    elog(kLogWarning)->print("The unfinished image could not be removed: ").print(directory_).endl();
  // Folders made for this image go too, innermost first, each only when
  // nothing else has come into it.
  for (size_t i = madeFolders_.size(); i-- > 0;) factory_->unlink(madeFolders_[i], false);
  // The claim is given up last, so the name stays held while its directory is being removed.
  claim_ = nullptr;
}

bool ImageDirectoryWriter::isUnfinishedImage(const std::vector<Ref<String>>& entries, const Ref<String>& imageName) {
  // Works as a list of permitted names: the first entry that fits none of the patterns ends the
  // search with false. An empty directory passes as unfinished.
  if (!imageName) return false;
  const std::string_view header = imageName->view();
  for (const Ref<String>& e : entries) {
    if (!e) return false;
    std::string_view n = e->view();
    // These are the files that create copies in. A decoration file added there must be added here
    // too, or its leftovers would make the directory look foreign.
    if (n == "desktop.ini" || n == "vortaly.ico") continue;
    // The header, under its own name, makes the directory an image; its
    // scratch copy does not.
    if (n.size() == header.size() + 4 && n.substr(0, header.size()) == header && n.substr(header.size()) == ".new")
      continue;
    if (n == std::string(kRawStreamName) + ".vmdk") continue;
    // A stream's data or index, or one of their continuation parts.
    const size_t dot = n.find('.');
    // The name is split at its first dot. "1A.ix.2" gives the stream name "1A" and the rest
    // ".ix.2"; removing the index suffix leaves ".2", whose counter must be 1 to 8 hexadecimal
    // digits. "1A" alone leaves an empty rest and passes as a first data part, while "1A." fails
    // for its empty counter.
    std::string_view rest = dot == std::string_view::npos ? std::string_view() : n.substr(dot);
    if (!isValidStreamName(String::create(n.substr(0, dot == std::string_view::npos ? n.size() : dot))))
      return false;
    if (rest.rfind(kIndexSuffix, 0) == 0) rest.remove_prefix(std::string_view(kIndexSuffix).size());
    if (!rest.empty()) {
      const std::string_view counter = rest.substr(1);
      if (rest[0] != '.' || counter.empty() || counter.size() > 8 ||
          counter.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return false;
    }
  }
  return true;
}

// Decoration is optional: each failure just returns, and the image is made without that file.
void ImageDirectoryWriter::copyEmbedded(const char* source, const char* target) {
  Ref<String> path = factory_->join(directory_, String::create(target));
  Ref<EmbFile> src = EmbFile::open(String::create(source));
  if (!src) return;
  Ref<OutFilterBase> out = factory_->openWrite(path, kImagePartSize);
  if (!out) return;
  if (!accessor::writeWhole(out, src->data(), src->size())) return;
  out = nullptr;
  factory_->setAttribute(path, String::create("hidden"), String::create("true"));
}

// Callers hold lock_, so the stream list cannot change through this writer while it is being
// saved. True also covers the case where nothing was due to be written, which keeps createStream
// and finishStream usable before commit.
bool ImageDirectoryWriter::rewriteHeader() {
  // An all-or-nothing image has no header before it is whole.
  if (allOrNothing_ && !committed_) return true;
  Ref<ByteSink> sink = ByteSink::create();
  if (!header_->save(sink)) return false;
  Ref<String> path = factory_->join(directory_, imageName_);
  // The new header is written whole before it takes the old one's place.
  const bool ok = factory_->replaceFile(path, sink->bytes.data(), static_cast<u32>(sink->bytes.size()));
  factory_->flush();
  if (!ok) elog(kLogError)->print("Cannot rewrite the image header ").print(path).endl();
  return ok;
}

Ref<ImageStreamOutput> ImageDirectoryWriter::createStream(Ref<String> name, u64 start, u32 type) {
  if (!isValidStreamName(name)) {
    elog(kLogError)->print("Refused stream name ").print(name ? name : String::create()).endl();
    return nullptr;
  }
  Mon::Guard g(lock_);
  // Recorded before the data file is opened, so a run that ends midway leaves a header naming the
  // stream as incomplete, unless the image is all-or-nothing.
  header_->addStream(StreamDescriptor::create(name));
  rewriteHeader();
  // The output's constructor calls openFile, which takes lock_ again on this thread, so the lock
  // has to be re-entrant.
  Ref<ImageStreamOutput> out = ImageStreamOutput::create(name, Ref<ImageDirectoryWriter>(this), start, type);
  if (out && !out->hasDataFile()) {
    // No data file: the descriptor stays as it is (incomplete); the output
    // records nothing when it goes.
    out->abandon();
    elog(kLogError)->print("Cannot open the data file of stream ").print(name).endl();
    return nullptr;
  }
  return out;
}

u64 ImageDirectoryWriter::freeSpace() { return factory_->freeSpace(); }

void ImageDirectoryWriter::flush() { factory_->flush(); }

Ref<OutFilterBase> ImageDirectoryWriter::openFile(Ref<String> name) {
  if (!name || !accessor::isPlainName(name->view())) return nullptr;
  Mon::Guard g(lock_);
  return factory_->openWrite(factory_->join(directory_, name), kImagePartSize);
}

bool ImageDirectoryWriter::makeDurable(const Ref<String>& name) {
  // Every file of the directory: the stream's data parts and index, and
  // whatever was written beside them (the VMDK descriptor of raw data).
  bool ok = true;
  // Syncs whatever the directory holds at this moment, other streams' files included; name serves
  // only the log line. A failure is remembered and does not stop the loop, so the remaining files
  // still get their sync.
  Ref<AccessorDirEnumerator> e = factory_->list(directory_);
  if (!e) ok = false;
  for (Ref<AccessorDirEntry> entry = e ? e->next() : nullptr; entry; entry = e->next()) {
    if (entry->isFile() == 0 || !accessor::isPlainName(entry->name()->view())) continue;
    if (!factory_->syncFile(factory_->join(directory_, entry->name()))) ok = false;
  }
  // On POSIX systems syncing a file does not cover the directory entry that names it, hence the
  // separate directory sync that follows.
  e = nullptr;
  // The entries of the new files, too.
  if (!factory_->syncDirectory(directory_)) ok = false;
  if (!ok) elog(kLogError)->print("Cannot flush the files of stream ").print(name).print(" of ").print(directory_)
               .print(" to the medium").endl();
  return ok;
}

bool ImageDirectoryWriter::finishStream(Ref<String> name, u64 start, u32 type, u64 length, u64 blockCount,
                                        u64 highestBlock, bool complete, Ref<ObjectContainer> objects,
                                        const UnreadableBlocks& unreadable) {
  Mon::Guard g(lock_);
  // A header that calls the stream complete is written only over data
  // that is on the medium: a power cut after it cannot leave a complete
  // mark over missing blocks.
  bool durable = true;
  if (complete && name && !makeDurable(name)) durable = false;
  if (!durable) complete = false;
  // Takes out the incomplete descriptor that createStream added, so the stream is not listed
  // twice.
  header_->removeStream(name);
  Ref<StreamDescriptor> d = StreamDescriptor::create(name);
  d->setStart(start);
  d->setLength(length);
  d->setBlockCount(blockCount);
  d->setHighestBlock(highestBlock);
  d->setUnreadable(unreadable);
  if (objects) {
    for (Ref<ObjectEnumerator> e = objects->createEnumerator(); e && e->hasMore(); e->next()) d->add(e->current());
  }
  if (complete) {
    d->setComplete();
  } else {
    d->setIncomplete();
  }
  d->setStreamType(storedStreamType(type));
  header_->addStream(d);
  // The order of the operands matters: rewriteHeader runs even when the sync failed, so the header
  // still receives the descriptor, marked incomplete.
  return rewriteHeader() && durable;
}

// ---- VMDK descriptor ----

std::string vmdkExtentText(u64 sectorCount) {
  std::string s = "ddb.geometry.cylinders = \"" + std::to_string(sectorCount / kVmdkSectorsPerCylinder) + "\"\n";
  u64 remaining = sectorCount;
  u32 i = 0;
  while (remaining > 0) {
    // Each extent names one data part, so this split has to match the size at which the raw data
    // is cut into files. With at most 4194303 sectors each, 5000000 sectors give extents of
    // 4194303 and 805697. Zero sectors give the cylinders line alone.
    const u64 n = remaining < kVmdkExtentSectors ? remaining : kVmdkExtentSectors;
    s += "RW " + std::to_string(n) + " FLAT \"" + accessor::partName(String::create(kRawStreamName), i)->str() +
         "\"  0 \n";
    remaining -= n;
    ++i;
  }
  return s;
}

bool writeVmdkDescriptor(Ref<FileAccessorFactory> fs, Ref<String> name, u64 blockSize, u64 sectorCount) {
  // VMDK extents are counted in 512-byte sectors, so other block sizes are refused before any file
  // is created. makeDurable syncs only what already exists, so this file must be written before
  // the raw stream is finished to reach the medium with it.
  if (blockSize != 512 || !fs || !name) return false;
  Ref<OutFilterBase> out = fs->openWrite(name->concat(".vmdk"), kAllOnes64);
  Ref<EmbFile> tmpl = EmbFile::open(String::create("vmdk.txt"));
  bool ok = false;
  if (out && tmpl) {
    std::string text(reinterpret_cast<const char*>(tmpl->data()), tmpl->size());
    text += vmdkExtentText(sectorCount);
    ok = accessor::writeWhole(out, text.data(), static_cast<u32>(text.size()));
  }
  if (!ok) elog(kLogError)->print("Cannot write ").print(name).print(".vmdk").endl();
  out = nullptr;
  fs->flush();
  return ok;
}

}  // namespace Orvane14
