// The entry to images on a place: the image store opens an image of its
// base folder by name and makes the writer of a new one; an image file
// reads the directory's header and opens each stream as a stream volume,
// an input over the stream's data file that also answers the stream's
// figures and recognises the file system stored in it. Also the small jobs
// that run stream steps on pool threads.
#pragma once

#include <functional>

#include "engine/fs/filesystem.h"
#include "imaging/format/imageheader.h"
#include "imaging/places/fileaccessor.h"
#include "imaging/places/imagedirwriter.h"
#include "imaging/streams/blockstreamreader.h"
#include "platform/core/thread.h"

namespace Orvane14 {

class ImageDescriptor;

class ImageStreamVolume : public InFilterBase {
 public:
  // Null for a descriptor whose name is not a stream name of this system
  // (it would name a file outside the image's own ones).
  static Ref<ImageStreamVolume> create(Ref<FileAccessorFactory> factory, Ref<String> directory,
                                       Ref<StreamDescriptor> descriptor, u32 originalSectorSize);

  u64 start() const noexcept { return start_; }
  u64 length() const noexcept { return length_; }
  u64 blockCount() const noexcept { return blockCount_; }
  // Stream of a partition (area types 2 and 3).
  bool isPartition() const noexcept { return type_ == 2 || type_ == 3; }
  u64 highestBlock() const noexcept { return highestBlock_; }
  // The "data" stream of a raw sector image.
  bool isType4() const noexcept { return type_ == 4; }
  // The recognised file system's size in original sectors, else
  // highestBlock + 1.
  u64 sizeInSectors();
  u32 originalSectorSize() const noexcept { return originalSectorSize_; }
  // The recognised file-system type, or all ones.
  u32 fileSystemType();
  // The recognised label, or "RAW".
  Ref<String> label();
  ByteVector volumeId();
  u32 type() const noexcept { return type_; }
  // The first stored object with that tag.
  Ref<Serializable> object(u32 tag);
  bool hasInput() const noexcept { return input_ != nullptr; }

 protected:
  void getDataInner(Ref<InMemBuffer>& window, u32 maxBytes) override;
  void consumeInner(u32 n) override;

 private:
  ImageStreamVolume() = default;
  bool recognise();

  Ref<InFilterBase> input_;
  u64 start_ = 0;
  u64 length_ = 0;
  u64 blockCount_ = 0;
  u64 highestBlock_ = 0;
  u32 type_ = 5;
  u32 originalSectorSize_ = 512;
  FileSystemInfo content_;
  bool recognised_ = false;
  Ref<ObjectSet> objects_ = ObjectSet::create();
};

class ImageFile : public virtual Object {
 public:
  // Reads the header of the image directory join(base, name); the image
  // has no header (and opens nothing) when the name or folder would leave
  // the place, the directory cannot be listed, no entry ending in ".img"
  // is there, the header does not load, or its sector size is not a power
  // of two from 512 to 64 KiB.
  static Ref<ImageFile> create(Ref<FileAccessorFactory> factory, Ref<String> baseDirectory, Ref<String> name);

  bool hasHeader() const noexcept { return header_ != nullptr; }
  Ref<ImageHeader> header() const { return header_; }
  // The index-th stream; null past the last or without a header.
  Ref<ImageStreamVolume> openStream(u32 index);
  Ref<String> directoryPath() const { return directory_; }
  // Why the image cannot be restored whole, or null: no header or no
  // stream, a stream that was not finished, a stream entry whose name is
  // refused, whose type is unknown or whose figures are out of range (block
  // counts, extents, the unreadable blocks it records), or a data file that
  // is missing or holds fewer bytes than its entry says. Looked at before
  // anything is restored, so that no stream is passed over.
  Ref<String> restoreFault();
  // Blocks of the streams that could not be read from the source when the
  // image was made (stored as zeros).
  u64 unreadableBlocks() const;
  // The image's description; null without a header. The last partition
  // stream whose data hold a recognised file system gives the volume
  // figures (the image's block span).
  Ref<ImageDescriptor> describe();

  class StreamEnumerator : public virtual Object {
   public:
    Ref<ImageStreamVolume> current();
    void next() { ++counter_; }
    bool hasMore() { return current() != nullptr; }

   private:
    friend class ImageFile;
    explicit StreamEnumerator(Ref<ImageFile> image) : image_(std::move(image)) {}
    Ref<ImageFile> image_;
    u32 counter_ = 0;
    u32 cachedFor_ = kAllOnes32;
    Ref<ImageStreamVolume> cached_;
  };
  Ref<StreamEnumerator> createStreamEnumerator();

 private:
  ImageFile(Ref<FileAccessorFactory> factory, Ref<String> directory)
      : factory_(std::move(factory)), directory_(std::move(directory)) {}
  Ref<ImageHeader> header_;
  Ref<FileAccessorFactory> factory_;
  Ref<String> directory_;
};

class ImageStore : public virtual Object {
 public:
  static Ref<ImageStore> create(Ref<FileAccessorFactory> factory, Ref<String> baseDirectory);
  // The image when its header was read, else null.
  Ref<ImageFile> openImage(Ref<String> name);
  Ref<Object> createImageWriterObject(Ref<String> name, bool compressed, u32 originalSectorSize);
  // Null when the image directory cannot be claimed; `taken` then says
  // whether the name belongs to another image.
  Ref<ImageDirectoryWriter> createImageWriter(Ref<String> name, bool compressed, u32 originalSectorSize,
                                              bool* taken = nullptr);
  Ref<FileAccessorFactory> factory() const { return factory_; }
  Ref<String> baseDirectory() const { return base_; }

 private:
  ImageStore(Ref<FileAccessorFactory> factory, Ref<String> base) : factory_(std::move(factory)), base_(std::move(base)) {}
  Ref<FileAccessorFactory> factory_;
  Ref<String> base_;
};

// An image of that name, or of that name followed by ".img".
bool imageExists(Ref<String> name, Ref<ImageStore> store);

// Pushes the input's next window into the reader; result = bytes consumed.
class StreamPushJob : public Exec {
 public:
  static Ref<StreamPushJob> create(Ref<BlockStreamReader> reader, Ref<InFilterBase> input);
  u32 run() override;
  u32 result() const noexcept { return result_; }
  Ref<Sem> done() const { return done_; }

 private:
  StreamPushJob(Ref<BlockStreamReader> reader, Ref<InFilterBase> input)
      : reader_(std::move(reader)), input_(std::move(input)) {}
  Ref<BlockStreamReader> reader_;
  Ref<InFilterBase> input_;
  u32 result_ = 0;
  Ref<Sem> done_ = Sem::create();
};

// Calls an operation of a target with an argument; result = its answer.
class CallJob : public Exec {
 public:
  using Call = std::function<u32(const Ref<Object>&)>;
  static Ref<CallJob> create(Call call, Ref<Object> argument);
  u32 run() override;
  u32 result() const noexcept { return result_; }
  Ref<Sem> done() const { return done_; }

 private:
  CallJob(Call call, Ref<Object> argument) : call_(std::move(call)), argument_(std::move(argument)) {}
  Call call_;
  Ref<Object> argument_;
  u32 result_ = 0;
  Ref<Sem> done_ = Sem::create();
};

// Writes a whole buffer to an output, again after each short write, until
// a write takes nothing.
class WriteAllJob : public Exec {
 public:
  static Ref<WriteAllJob> create();
  void setOutput(Ref<OutStrm> output) { output_ = std::move(output); }
  void setData(const u8* data, u32 total) noexcept {
    data_ = data;
    total_ = total;
    done_ = 0;
  }
  u32 done() const noexcept { return done_; }
  bool failed() const noexcept { return failed_; }
  u32 run() override;
  Ref<Sem> finished() const { return sem_; }

 private:
  WriteAllJob() = default;
  Ref<OutStrm> output_;
  const u8* data_ = nullptr;
  u32 done_ = 0;
  u32 total_ = 0;
  bool failed_ = false;
  Ref<Sem> sem_ = Sem::create();
};

}  // namespace Orvane14
