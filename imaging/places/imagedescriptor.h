// Descriptions of the entries of a place: an image with its figures, or a
// directory the program can walk into. The enumerator lists one directory
// of a file accessor: image directories become image descriptors, other
// directories directory entries, plain files are left out.
#pragma once

#include "imaging/format/imageheader.h"
#include "imaging/places/fileaccessor.h"
#include "platform/core/containers.h"

namespace Orvane14 {

class ImageDescriptor : public virtual Object {
 public:
  // Kinds.
  static constexpr u32 kSectorImage = 0;       // a sector image, or an image without streams
  static constexpr u32 kImage = 1;             // several streams, or one that is not a partition's
  static constexpr u32 kPartitionImage = 2;    // exactly one partition stream
  static constexpr u32 kDirectory = 3;
  static constexpr u32 kOtherEntry = 4;

  virtual Ref<String> name() = 0;                                   // 0
  // Bytes in the image's data files: the sum of the streams' lengths.
  virtual u64 storedBytes() = 0;                                    // 1
  virtual u32 kind() = 0;                                           // 2
  virtual u32 reserved() = 0;                                       // 3 always 0
  virtual void date(DateTimeFields* out) = 0;                       // 4
  // which = 1: the block span of the image; otherwise the highest block
  // of the first partition stream.
  virtual u64 sizeBlocks(u32 which) = 0;                            // 5
  virtual bool isIncomplete() = 0;                                  // 6
  // Whether a partition stream with a recognised file system was found;
  // the figures go to the pointers that are not null.
  virtual bool volumeFigures(u64* a, u64* b, u64* c) = 0;           // 7
  virtual bool isSectorImage() = 0;                                 // 8
  // Every stream holds all blocks up to its highest block.
  virtual bool hasAllBlocks() = 0;                                  // 9
  virtual u32 originalSectorSize() = 0;                             // 10
};

// An opened image's description, answered from its header.
class ImageFileDescriptor : public ImageDescriptor {
 public:
  static Ref<ImageFileDescriptor> create(Ref<ImageHeader> header);
  void setVolumeFigures(bool valid, u64 a, u64 b, u64 c) noexcept;

  Ref<String> name() override;
  u64 storedBytes() override;
  u32 kind() override;
  u32 reserved() override { return 0; }
  void date(DateTimeFields* out) override;
  u64 sizeBlocks(u32 which) override;
  bool isIncomplete() override;
  bool volumeFigures(u64* a, u64* b, u64* c) override;
  bool isSectorImage() override;
  bool hasAllBlocks() override;
  u32 originalSectorSize() override;

 private:
  explicit ImageFileDescriptor(Ref<ImageHeader> header) : header_(std::move(header)) {}
  Ref<ImageHeader> header_;
  bool figuresValid_ = false;
  u64 figureA_ = 0, figureC_ = 0, figureB_ = 0;
};

// A snapshot of another descriptor's answers; keeps nothing of it.
class ImageDescriptorImpl : public ImageDescriptor {
 public:
  static Ref<ImageDescriptorImpl> create(const Ref<ImageDescriptor>& source);
  void setName(Ref<String> name) { name_ = std::move(name); }

  Ref<String> name() override { return name_; }
  u64 storedBytes() override { return storedBytes_; }
  u32 kind() override { return kind_; }
  u32 reserved() override { return reserved_; }
  void date(DateTimeFields* out) override {
    if (out) *out = date_;
  }
  u64 sizeBlocks(u32 which) override { return which == 2 ? sizeBlocks2_ : sizeBlocks1_; }
  bool isIncomplete() override { return isIncomplete_; }
  bool volumeFigures(u64* a, u64* b, u64* c) override;
  bool isSectorImage() override { return isSectorImage_; }
  bool hasAllBlocks() override { return hasAllBlocks_; }
  u32 originalSectorSize() override { return originalSectorSize_; }

 private:
  ImageDescriptorImpl() = default;
  Ref<String> name_;
  u64 storedBytes_ = 0;
  u32 kind_ = 0;
  u32 reserved_ = 0;
  DateTimeFields date_;
  u64 sizeBlocks1_ = 0;
  u64 sizeBlocks2_ = 0;
  bool isIncomplete_ = false, figuresValid_ = false, isSectorImage_ = false, hasAllBlocks_ = false;
  u64 figureA_ = 0, figureB_ = 0, figureC_ = 0;
  u32 originalSectorSize_ = 0;
};

// A directory (kind 3) or another entry (kind 4) of a listing.
class DirectoryEntryDescriptor : public ImageDescriptor {
 public:
  static Ref<DirectoryEntryDescriptor> create(Ref<String> name, const DateTimeFields& date, bool isDirectory);

  Ref<String> name() override { return name_; }
  u64 storedBytes() override { return 0; }
  u32 kind() override { return isDirectory_ ? kDirectory : kOtherEntry; }
  u32 reserved() override { return 0; }
  void date(DateTimeFields* out) override {
    if (out) *out = date_;
  }
  u64 sizeBlocks(u32) override { return 0; }
  bool isIncomplete() override { return false; }
  bool volumeFigures(u64*, u64*, u64*) override { return false; }
  bool isSectorImage() override { return false; }
  bool hasAllBlocks() override { return false; }
  u32 originalSectorSize() override { return 0; }

 private:
  DirectoryEntryDescriptor(Ref<String> name, const DateTimeFields& date, bool isDirectory)
      : name_(std::move(name)), date_(date), isDirectory_(isDirectory) {}
  Ref<String> name_;
  DateTimeFields date_;
  bool isDirectory_;
};

using ImageDescriptorList = TList<Ref<ImageDescriptor>>;

class ImageEnumerator : public virtual Object {
 public:
  // The directories first, in listing order, then the images, in listing
  // order; an empty list for a directory that cannot be listed.
  virtual Ref<ImageDescriptorList> list(Ref<FileNameSet> directory) = 0;
  virtual Ref<FileNameSet> rootPath() = 0;
};

class ImageEnumeratorImpl : public ImageEnumerator {
 public:
  // Null for a null accessor.
  static Ref<ImageEnumeratorImpl> create(Ref<FileAccessorFactory> factory);
  Ref<ImageDescriptorList> list(Ref<FileNameSet> directory) override;
  Ref<FileNameSet> rootPath() override { return factory_->pathObject(); }

 private:
  explicit ImageEnumeratorImpl(Ref<FileAccessorFactory> factory) : factory_(std::move(factory)) {}
  Ref<FileAccessorFactory> factory_;
};

}  // namespace Orvane14
