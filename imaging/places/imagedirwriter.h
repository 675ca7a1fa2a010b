// Writes an image directory through a file accessor: the decoration files,
// the header file (rewritten whenever a stream is opened or finished, so it
// always describes the streams so far), one data file per stream with its
// index, and the VMDK descriptor of a raw sector image.
#pragma once

#include "imaging/format/imageheader.h"
#include "imaging/places/fileaccessor.h"
#include "platform/core/thread.h"

namespace Orvane14 {

class ImageDirectoryWriter;

// A stream output of an image with the figures its descriptor records.
class ImageStreamOutputBase : public OutFilterBase {
 public:
  virtual void setBlockCount(u64 blocks) = 0;
  virtual void setHighestBlock(u64 block) = 0;
  virtual void setComplete() = 0;
  // Overwrites the count of bytes written.
  virtual void setLength(u64 bytes) = 0;
  virtual void addObject(Ref<Serializable> object) = 0;
  virtual void addIndexEntry(u64, u64) {}
  // The blocks the source could not give, stored as zeros.
  virtual void setUnreadable(UnreadableBlocks) {}
};

class ImageStreamOutput : public ImageStreamOutputBase {
 public:
  static Ref<ImageStreamOutput> create(Ref<String> name, Ref<ImageDirectoryWriter> writer, u64 start, u32 type);
  // Ends the output and records the final descriptor; also done on release.
  ~ImageStreamOutput() override;

  void setBlockCount(u64 blocks) override { blockCount_ = blocks; }
  void setHighestBlock(u64 block) override { highestBlock_ = block; }
  void setComplete() override { complete_ = true; }
  void setLength(u64 bytes) override { written_ = bytes; }
  void addObject(Ref<Serializable> object) override;
  // One 16-byte record of the ".ix" index, opened on the first entry.
  void addIndexEntry(u64 streamOffset, u64 firstBlock) override;
  void setUnreadable(UnreadableBlocks u) override { unreadable_ = std::move(u); }

  // Ends the data and the index and records the descriptor in the header
  // file. False when any of that did not reach the disk whole: the data
  // file could not be opened, a part or the index could not be written, or
  // the header could not be rewritten. Only the first call does the work.
  bool close();
  // Goes without recording a descriptor.
  void abandon() noexcept { closed_ = failed_ = true; }
  bool hasDataFile() const noexcept { return data_ != nullptr; }
  u64 bytesWritten() const noexcept { return written_; }

 protected:
  void getBufferInner(Ref<MemBuffer>& out) override;
  u32 commitInner(u32 n) override;
  void eofInner() override;

 private:
  ImageStreamOutput(Ref<String> name, Ref<ImageDirectoryWriter> writer, u64 start, u32 type);

  Ref<OutFilterBase> data_;
  Ref<ImageDirectoryWriter> writer_;
  Ref<String> name_;
  u64 start_;
  u64 written_ = 0;
  u64 blockCount_ = 0;
  u64 highestBlock_ = 0;
  u32 type_;
  bool complete_ = false;
  UnreadableBlocks unreadable_;
  Ref<ObjectSet> objects_ = ObjectSet::create();
  Ref<OutStrm> index_;
  bool indexTried_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

class ImageDirectoryWriter : public virtual Object {
 public:
  // Claims the image directory for this run, then creates its decoration
  // files and marks it; the header file is first written by the first
  // createStream. Null for an image name that is not one plain name, a
  // folder that would leave the place, or a directory that cannot be
  // claimed (`taken` then says whether the name is another image's, one
  // being made or a complete one).
  static Ref<ImageDirectoryWriter> create(Ref<FileAccessorFactory> factory, Ref<String> baseDirectory,
                                          Ref<String> imageName, bool compressed, u32 reserved,
                                          u32 originalSectorSize, bool* taken = nullptr);
  ~ImageDirectoryWriter() override;

  // From now on the header file is written only by commit, so that the
  // place never shows the image before it is whole, and a writer released
  // without commit removes the directory and every folder it made: an
  // image that failed or was stopped leaves its name free.
  void setAllOrNothing() noexcept { allOrNothing_ = true; }
  // Writes the header file that makes the image an image; false when it
  // did not reach the place (the image then goes on release as well).
  bool commit();
  bool committed() const noexcept { return committed_; }
  // Removes what an uncommitted all-or-nothing writer made; once.
  void discard();
  // Whether a directory holding these entries, without a header, is what
  // a writer of `imageName` leaves when its run ends before commit.
  static bool isUnfinishedImage(const std::vector<Ref<String>>& entries, const Ref<String>& imageName);

  // Adds the stream to the header (incomplete), rewrites the header file,
  // then opens the data file. Null for a name that is not a stream name,
  // or when the data file cannot be opened (the stream then stays in the
  // header as incomplete).
  Ref<ImageStreamOutput> createStream(Ref<String> name, u64 start, u32 type);
  u64 freeSpace();
  Ref<String> directoryPath() const { return directory_; }
  void flush();
  // A file of the image directory by plain name; null otherwise.
  Ref<OutFilterBase> openFile(Ref<String> name);
  // Replaces every descriptor of the stream by the final one and rewrites
  // the header file; false when the rewrite failed (the previous header
  // then stays where the place can rename). A stream marked complete has
  // its files (data parts, index, and beside the raw data the VMDK
  // descriptor) and the image directory flushed to the medium first; when
  // that fails the stream stays incomplete.
  bool finishStream(Ref<String> name, u64 start, u32 type, u64 length, u64 blockCount, u64 highestBlock,
                    bool complete, Ref<ObjectContainer> objects, const UnreadableBlocks& unreadable = {});
  Ref<ImageHeader> header() const { return header_; }
  Ref<FileAccessorFactory> factory() const { return factory_; }
  bool compressed() const noexcept { return compressed_; }

 private:
  ImageDirectoryWriter(Ref<FileAccessorFactory> factory, Ref<String> directory, Ref<String> imageName,
                       bool compressed, u32 reserved, u32 originalSectorSize);
  bool rewriteHeader();
  // The stream's files and the directory on the medium.
  bool makeDurable(const Ref<String>& name);
  void copyEmbedded(const char* source, const char* target);

  Ref<FileAccessorFactory> factory_;
  [[maybe_unused]] u32 reserved_;  // stored as given; nothing reads it back
  bool compressed_;
  Ref<ImageHeader> header_;
  Ref<String> directory_;
  Ref<String> imageName_;
  Ref<Mon> lock_ = Mon::create();
  Ref<Object> claim_;
  std::vector<Ref<String>> madeFolders_;
  bool allOrNothing_ = false;
  bool committed_ = false;
  bool discarded_ = false;
};

// Whether a name may name an image: one plain name (no separator, no "..",
// no control character).
bool isValidImageName(const Ref<String>& name);
// Whether a base folder stays inside its place: plain names separated by
// '/' or '\\' (empty is the place's root).
bool isValidImageFolder(const Ref<String>& folder);
// Whether a name is one the writer gives a stream: a number in
// hexadecimal, or the raw data file's "data".
bool isValidStreamName(const Ref<String>& name);

// "<name>.vmdk" beside the raw data files: the embedded template, the
// cylinders line and one extent line per data file of at most 0x3FFFFF
// sectors. False unless the block size is 512 and the file was written whole.
bool writeVmdkDescriptor(Ref<FileAccessorFactory> fs, Ref<String> name, u64 blockSize, u64 sectorCount);
// The text that follows the template (testable without a place).
std::string vmdkExtentText(u64 sectorCount);

}  // namespace Orvane14
