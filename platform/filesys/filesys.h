// The platform's file-system interface: a mounted file system served by
// absolute path and integer handle. The NTFS library implements it; the
// image code reaches files through it without knowing the file system.
#pragma once

#include "platform/core/string.h"

namespace Orvane14 {

// A memory address as transfers take it: the byte address is base + offset.
struct MemAddr {
  u32 kind = 1;  // 1 = plain address
  uintptr_t base = 0;
  uintptr_t offset = 0;
  u32 reserved[3] = {0, 0, 0};

  static MemAddr of(void* p) noexcept {
    MemAddr a;
    a.offset = reinterpret_cast<uintptr_t>(p);
    return a;
  }
  static MemAddr of(const void* p) noexcept { return of(const_cast<void*>(p)); }
  u8* address() const noexcept { return reinterpret_cast<u8*>(base + offset); }
};

// A packed date as file-system entries carry it (high word: year, month,
// day, hour and the minute's high five bits; low word: the minute's low
// bit, second, millisecond, zone).
using PackedDateTime = u64;

struct PackedDateFields {
  u32 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
PackedDateFields unpackDateTime(PackedDateTime t) noexcept;
PackedDateTime packDateTime(const PackedDateFields& f) noexcept;

// One directory entry as the file system describes it.
class FSEntryInfo : public virtual Object {
 public:
  virtual u64 size() = 0;
  virtual PackedDateTime lastAccessTime() = 0;
  virtual PackedDateTime creationTime() = 0;
  virtual PackedDateTime modificationTime() = 0;
  virtual Ref<String> name() = 0;
  virtual u32 type() = 0;  // 1 directory, 2 file
};

// The runs of a file's data on its volume.
class FSExtentEnumerator : public virtual Object {
 public:
  virtual u64 fileOffset() = 0;
  virtual u64 volumeOffset() = 0;
  virtual u64 length() = 0;
  virtual u32 sparse() = 0;
  virtual bool next(u32 kind) = 0;
  virtual void rewind() = 0;
};

class FileSys : public virtual Object {
 public:
  static constexpr u32 fsHandleFileSystem = 0xF0F0F0F0;
  static constexpr u32 fsTypeDirectory = 1;
  static constexpr u32 fsTypeFile = 2;
  static constexpr u32 fsTypeFileSystem = 7;
  static constexpr u32 fsStatusOk = 0;
  static constexpr u32 fsStatusUnsupported = 64;
  static constexpr u32 fsStatusBadHandle = 0xFFFFFFFF;

  // Operations in the interface's order; the reserved ones answer their
  // neutral values unless an implementation has a use for them.
  virtual bool reserved0() { return false; }
  // 0 on failure. Type 7 (with an empty path) is the file system itself.
  virtual u32 open(const Ref<String>& path, u32 type, bool write) = 0;
  virtual u32 type(u32 handle) = 0;
  virtual bool flush(u32 handle) = 0;
  virtual bool reserved4(u32, u32, u32) { return false; }
  virtual void close(u32 handle) = 0;
  // Of the file-system handle: bytes in all.
  virtual u64 capacity(u32 handle) = 0;
  virtual u32 reserved7(u32, u32, u32, u32) { return fsStatusUnsupported; }
  virtual u32 reserved8(u32, u32, u32, u32) { return fsStatusUnsupported; }
  virtual u32 setAttribute(u32 handle, const Ref<String>& name, const void* value, u32 size) = 0;
  virtual u32 getAttribute(u32, const Ref<String>&, void*, u32) { return fsStatusUnsupported; }
  virtual u32 read(u32 handle, MemAddr buffer, u64 position, u32 length) = 0;
  virtual u32 write(u32 handle, MemAddr buffer, u64 position, u32 length) = 0;
  virtual void reserved14(u32, u32, u32, u32) {}
  // Of a file: its size; of the file-system handle: the bytes in use.
  virtual u64 size(u32 handle) = 0;
  virtual u32 setSize(u32 handle, u64 size) = 0;
  virtual bool remove(u32 directory, const Ref<String>& name) = 0;
  virtual u32 openHandleOf(u32, const Ref<String>&) { return 0; }
  // Non-zero on success; the new entry is not opened.
  virtual u32 create(u32 directory, const Ref<String>& name, u32 type) = 0;
  virtual u32 reserved20(u32, const Ref<String>&, u32) { return 0; }
  virtual u32 rename(u32, const Ref<String>&, u32) { return 0; }
  virtual u32 entryCount(u32 directory) = 0;
  virtual Ref<FSEntryInfo> entryInfo(u32) { return nullptr; }
  virtual Ref<FSEntryInfo> entryInfoAt(u32 directory, u32 index) = 0;
  virtual Ref<FSExtentEnumerator> extents(u32) { return nullptr; }
  virtual bool isDirty() { return false; }
  virtual Ref<String> label() { return String::create(); }
};

}  // namespace Orvane14
