// The NTFS library's entry point: mounts the NTFS volume on a block device
// and serves it through the platform's file-system interface: files and
// directories named by absolute path ("/dir/file"), handles from 101 up.
#pragma once

#include <string>

#include "platform/blockdev/blockdev.h"
#include "platform/filesys/filesys.h"

namespace Orvane14 {

class NtDevice;
class NtVolume;
class NtHandleTable;

class NTFileSystem : public FileSys {
 public:
  // The mounted volume behind a monitor that runs one operation at a time
  // (see NtfsSyncWrapper); null as for mountVolume.
  static Ref<FileSys> create(Ref<BlockDev> device, bool writable);
  // Null when the device holds no usable NTFS volume, and when a writable
  // mount is asked of a volume that another system left with work pending
  // (dirty flag set, a $LogFile that still holds transactions, or a
  // hibernated Windows): its
  // replay would undo what we write. Such a volume still mounts read-only.
  // A read-only mount never writes to the device.
  // The volume itself, not serialised: for one thread at a time.
  static Ref<NTFileSystem> mountVolume(Ref<BlockDev> device, bool writable);
  ~NTFileSystem() override;

  bool isValid();
  bool writable() const noexcept;
  u64 usedClusters();
  // Writes every changed record and the cluster bitmap; false when any
  // write failed.
  bool flush();
  NtVolume* volume() const noexcept { return volume_.get(); }

  // ---- FileSys ----
  u32 open(const Ref<String>& path, u32 type, bool write) override;
  u32 type(u32 handle) override;
  bool flush(u32 handle) override;
  void close(u32 handle) override;
  u64 capacity(u32 handle) override;
  u32 setAttribute(u32 handle, const Ref<String>& name, const void* value, u32 size) override;
  u32 read(u32 handle, MemAddr buffer, u64 position, u32 length) override;
  u32 write(u32 handle, MemAddr buffer, u64 position, u32 length) override;
  u64 size(u32 handle) override;
  // The size reached (at most 0xFFFFFFFF), 0 on failure.
  u32 setSize(u32 handle, u64 size) override;
  // False, with nothing changed, for a name that is not there, a file
  // still open and a directory that still has entries.
  bool remove(u32 directory, const Ref<String>& name) override;
  u32 openHandleOf(u32 directory, const Ref<String>& name) override;
  u32 create(u32 directory, const Ref<String>& name, u32 type) override;
  // 1 when the entry of `handle` now has the new name in `directory`;
  // refused for a name already there and a directory moved into itself.
  u32 rename(u32 directory, const Ref<String>& name, u32 handle) override;
  u32 entryCount(u32 directory) override;
  Ref<FSEntryInfo> entryInfo(u32 handle) override;
  Ref<FSEntryInfo> entryInfoAt(u32 directory, u32 index) override;
  Ref<FSExtentEnumerator> extents(u32 handle) override;
  bool isDirty() override;
  Ref<String> label() override;

  // No name of a file or directory is empty, longer than 255 UTF-16 units
  // (the name is UTF-8) or holds / \ : * ? " | < >.
  static bool isValidName(const Ref<String>& name);

 private:
  explicit NTFileSystem(Ref<NtDevice> device);
  void mount();
  bool canWrite();
  Ref<NtDevice> device_;
  bool mounted_ = false;
  Ref<NtHandleTable> handles_;
  Ref<NtVolume> volume_;
  // Counts the changes to directories: a listing kept in a handle is good
  // while it stays the same.
  u64 changes_ = 0;
};

}  // namespace Orvane14
