// An open file of the FAT driver, or the data of a cluster directory.
#pragma once

#include "engine/fat/extentrunlist.h"
#include "platform/core/string.h"
#include "platform/stream/stream.h"

namespace Orvane14 {

class FATFileSystemBase;
class FatDirEntry;

// The file operations the imaging code's streams use.
class FatFileAccess : public virtual Object {
 public:
  virtual u64 size() = 0;
  virtual void seek(s64 offset, bool relative) = 0;
  virtual u64 position() = 0;
  // The file ends at the current position.
  virtual void truncate() = 0;
  // "system", "hidden" or "readonly" with "true" or anything else.
  virtual void setAttribute(Ref<String> key, Ref<String> value) = 0;
  virtual Object* asObject() = 0;
  virtual u32 write(const void* data, u32 length) = 0;
  virtual u32 read(void* data, u32 length) = 0;
};

class FatFile : public InStrm, public OutStrm, public FatFileAccess {
 public:
  // Files written through the driver stay below 2 GiB.
  static constexpr u64 kMaxWriteSize = 0x7FFFFFFF;

  // Over a directory entry. The chain is read at once; a damaged chain
  // (logged) leaves a file that reads what could be followed and refuses
  // writes and truncation, so the damage is never built on.
  static Ref<FatFile> create(Ref<FATFileSystemBase> volume, Ref<FatDirEntry> entry, bool readOnly);
  // Over a run list, without an entry: writable, as large as its clusters.
  // `ownedByVolume` (the FAT32 root's data) holds the volume only weakly.
  static Ref<FatFile> create(Ref<FATFileSystemBase> volume, const ExtentRunList& runs, bool ownedByVolume);
  ~FatFile() override;

  u64 size() override { return size_; }
  void seek(s64 offset, bool relative) override;
  u64 position() override { return position_; }
  void truncate() override;
  void setAttribute(Ref<String> key, Ref<String> value) override;
  Object* asObject() override { return this; }
  u32 write(const void* data, u32 length) override;
  u32 read(void* data, u32 length) override;

  // At a position of their own, leaving `position` alone (directories).
  u32 readAt(u64 at, void* data, u32 length);
  u32 writeAt(u64 at, const void* data, u32 length);

  const ExtentRunList& runs() const noexcept { return runs_; }
  u32 firstCluster() const noexcept { return runs_.firstCluster(); }
  Ref<FatDirEntry> entry() const { return entry_; }
  bool isReadOnly() const noexcept { return readOnly_; }
  bool isDamaged() const noexcept { return damaged_; }
  // A read-only object opened again for writing becomes writable: one
  // object stands for one file.
  void makeWritable() noexcept { readOnly_ = false; }

 private:
  FatFile() = default;
  Ref<FATFileSystemBase> volume() const;

  Ref<FATFileSystemBase> keep_;  // null for the volume's own root data
  WeakRef<FATFileSystemBase> weak_;
  ExtentRunList runs_;
  u64 position_ = 0;
  u64 size_ = 0;
  Ref<FatDirEntry> entry_;
  bool readOnly_ = false;
  bool damaged_ = false;
};

}  // namespace Orvane14
