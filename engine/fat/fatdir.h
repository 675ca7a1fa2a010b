// Directories of the FAT driver: the fixed root area of FAT12/16 and
// every directory stored in a cluster chain, their entries, long and short
// names, lookups and creation.
#pragma once

#include <string>

#include "engine/fat/fatdefs.h"
#include "engine/fat/fatfile.h"
#include "platform/core/string.h"

namespace Orvane14 {

class FATFileSystemBase;
class FatDirectory;

// What a listing tells of one item.
struct FatEntryInfo {
  Ref<String> name;
  u64 size = 0;
  u64 allocSize = 0;
  u64 created = 0;   // creation date x 2^32 + creation time x 256 + tenths
  u64 accessed = 0;  // last access date x 2^32
  u32 isFile = 0;    // 1 when the directory bit is clear
};

class FatDirListing : public virtual Object {
 public:
  // Item i of the directory (".", "..", deleted entries and labels are not
  // items); false past the last.
  virtual bool entryInfo(u32 i, FatEntryInfo* out) = 0;
};

// A handle on one base (8.3) entry. Every operation reads the entry,
// changes it and writes it back.
class FatDirEntry : public virtual Object {
 public:
  static Ref<FatDirEntry> create(Ref<FatDirectory> directory, u32 baseIndex);

  bool read(u8* entry32);
  u32 fileSize();
  u32 entryFirstCluster();
  bool setFirstCluster(u32 cluster);
  // kind 0 "system" (system and read-only together), 1 "hidden", 2 "readonly".
  bool setFlag(u32 kind, bool on);
  bool isDirectory();
  // False for a directory, whose size field stays 0.
  bool setSize(u32 size);
  u32 index() const noexcept { return index_; }
  Ref<FatDirectory> directory() const { return directory_; }

 private:
  FatDirEntry(Ref<FatDirectory> d, u32 i) : directory_(std::move(d)), index_(i) {}
  template <class Edit>
  bool edit(Edit e);

  Ref<FatDirectory> directory_;
  u32 index_;
};

// What a name lookup found. A directory sector that cannot be read is
// not the end of the directory: the name may stand behind it, so creating
// it anew would give the directory a second item of that name.
enum class FatLookup { found, absent, unreadable };

class FatDirectory : public FatDirListing {
 public:
  virtual void freeEntry(u32 index) = 0;
  // The first of `count` free consecutive entries; all ones when the
  // directory cannot hold them or one of its entries cannot be read.
  virtual u32 reserveEntries(u32 count) = 0;
  virtual bool writeEntry(u32 index, const u8* entry32) = 0;
  virtual bool readEntry(u32 index, u8* entry32) = 0;
  // Case of A to Z not regarded; long name first, then short name. Null
  // also when the directory cannot be read up to the name; `lookup` tells
  // the two apart.
  virtual Ref<FatDirEntry> find(Ref<String> name) = 0;
  virtual FatLookup lookup(Ref<String> name, Ref<FatDirEntry>* out) = 0;
  // Null, writing nothing, when the name's slots cannot be found: a full
  // directory, or one with an entry that cannot be read.
  virtual Ref<FatDirEntry> createEntry(Ref<String> name, bool directory) = 0;
  // The entries the directory holds now; a read below this count that
  // fails is a damaged directory, one at or past it is its end.
  virtual u32 entryCount() = 0;
  virtual u32 firstCluster() = 0;
  virtual bool isRoot() = 0;
};

// One item of a directory as the walk over its entries finds it.
struct FatDirItem {
  u32 firstIndex = 0;  // the first long-name entry, or the base entry
  u32 baseIndex = 0;
  std::string longName;  // empty without a (consistent) long name
  u8 base[fat::de::kSize] = {};
  std::string shortName() const;
  // The long name, or the short one without it.
  std::string name() const;
};

// Walks the items of a directory in order.
class FatEntryIterator {
 public:
  explicit FatEntryIterator(FatDirectory* dir) : dir_(dir) {}
  // The next item; false at the end, or when an entry could not be read
  // (`failed`).
  bool next();
  const FatDirItem& item() const noexcept { return item_; }
  u32 itemsSeen() const noexcept { return seen_; }
  // Whether the walk stopped at an entry that could not be read rather than
  // at the end of the directory.
  bool failed() const noexcept { return failed_; }

 private:
  // Gathers the long-name set that starts at `index` with its base entry;
  // false when the set is not whole and consistent, or not readable
  // (`failed_` set).
  bool gatherSet(u32 index, const u8* first);
  // Reads entry `index`; false at the end of the directory and when the
  // read fails, which also ends the walk as failed.
  bool readAt(u32 index, u8* e);

  FatDirectory* dir_;
  u32 nextIndex_ = 0;
  u32 seen_ = 0;
  bool end_ = false;
  bool failed_ = false;
  FatDirItem item_;
};

// The shared implementation of the directory operations.
class FATDirBase : public FatDirectory {
 public:
  void freeEntry(u32 index) override;
  u32 reserveEntries(u32 count) override;
  Ref<FatDirEntry> find(Ref<String> name) override;
  FatLookup lookup(Ref<String> name, Ref<FatDirEntry>* out) override;
  Ref<FatDirEntry> createEntry(Ref<String> name, bool directory) override;
  bool entryInfo(u32 i, FatEntryInfo* out) override;

  // Whether `name` may name a new item: 1 to 255 characters, not "." or
  // "..", no control characters and none of / \ : * ? " < > |.
  static bool validName(std::string_view name) noexcept;

 protected:
  FATDirBase(Ref<FATFileSystemBase> volume, bool ownedByVolume);
  Ref<FATFileSystemBase> volume() const;

 private:
  // reserveEntries; `unreadable` tells a damaged directory from a full one.
  u32 reserve(u32 count, bool* unreadable);

  Ref<FATFileSystemBase> keep_;
  WeakRef<FATFileSystemBase> weak_;
  FatEntryIterator cursor_{this};
  bool cursorValid_ = false;
  u64 cursorGeneration_ = 0;
};

// The fixed root directory of FAT12 and FAT16.
class FatRootDirectory : public FATDirBase {
 public:
  // Owned by its volume, which it holds only weakly.
  static Ref<FatRootDirectory> create(Ref<FATFileSystemBase> volume, u32 sizeBytes);
  bool writeEntry(u32 index, const u8* entry32) override;
  bool readEntry(u32 index, u8* entry32) override;
  u32 entryCount() override { return sizeBytes_ / fat::de::kSize; }
  u32 firstCluster() override { return 0; }
  bool isRoot() override { return true; }

 private:
  FatRootDirectory(Ref<FATFileSystemBase> v, u32 sizeBytes) : FATDirBase(std::move(v), true), sizeBytes_(sizeBytes) {}
  u32 sizeBytes_;
};

// A directory stored in a cluster chain (the FAT32 root too).
class FatClusterDirectory : public FATDirBase {
 public:
  static Ref<FatClusterDirectory> create(Ref<FATFileSystemBase> volume, Ref<FatFile> file, bool root);
  bool writeEntry(u32 index, const u8* entry32) override;
  bool readEntry(u32 index, u8* entry32) override;
  u32 entryCount() override;
  u32 firstCluster() override { return file_->firstCluster(); }
  bool isRoot() override { return root_; }
  Ref<FatFile> file() const { return file_; }

  // Writes "." and ".." into a new directory; `parentCluster` 0 for the root.
  bool initDirectory(u32 parentCluster);

 private:
  FatClusterDirectory(Ref<FATFileSystemBase> v, Ref<FatFile> f, bool root)
      : FATDirBase(std::move(v), root), file_(std::move(f)), root_(root) {}
  Ref<FatFile> file_;
  bool root_;
};

}  // namespace Orvane14
