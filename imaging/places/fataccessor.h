// Image files on a FAT volume through the engine's own FAT driver, and the
// choice of accessor for a device: the FAT driver first, then a file system
// served through the platform file-system interface (NTFS).
#pragma once

#include "engine/fat/fatvolume.h"
#include "imaging/places/fileaccessor.h"
#include "platform/blockdev/blockdev.h"
#include "platform/filesys/filesys.h"

namespace Orvane14 {

// FAT creation stamp (date x 2^32 + time x 256 + tenths) as calendar fields.
DateTimeFields fatStampFields(u64 created) noexcept;

class NativeFileAccessorFactory : public FileAccessorFactory {
 public:
  // A read-only accessor refuses every write (openWrite and openFile give
  // null, setAttribute and createDirectory false).
  static Ref<NativeFileAccessorFactory> create(Ref<FATFileSystemBase> volume, bool writable = true);

  Ref<InFilterBase> openRead(Ref<String> name) override;
  Ref<OutFilterBase> openWrite(Ref<String> name, u64 partSize) override;
  Ref<AccessorDirEnumerator> list(Ref<String> directory) override;
  Ref<String> join(Ref<String> a, Ref<String> b) override;
  // A directory does not count.
  bool exists(Ref<String> name) override;
  u64 freeSpace() override;
  // Files only; a directory gives false.
  bool setAttribute(Ref<String> name, Ref<String> key, Ref<String> value) override;
  void flush() override;
  // The volume's buffers and the device under it: the file's data, its
  // chain and its entry are on the medium.
  bool syncFile(Ref<String> name) override;
  bool syncDirectory(Ref<String> directory) override;
  // Writable, never created, whatever the mode.
  Ref<AccessorFile> openFile(Ref<String> name, u32 mode) override;
  Ref<FileNameSet> pathObject() override;
  bool createDirectory(Ref<String> parent, Ref<String> name) override;
  // A file, or a directory with (recursive) everything in it; false when
  // anything could not be removed.
  bool unlink(Ref<String> name, bool recursive) override;
  // Writes the new bytes beside the file, then puts them in its place; a
  // failure leaves the file as it was.
  bool replaceFile(Ref<String> name, const void* data, u32 length) override;

  Ref<FATFileSystemBase> volume() const { return volume_; }
  bool writable() const noexcept { return writable_; }

 private:
  NativeFileAccessorFactory(Ref<FATFileSystemBase> volume, bool writable)
      : volume_(std::move(volume)), writable_(writable) {}
  Ref<FATFileSystemBase> volume_;
  bool writable_;
};

// Mounts a file system of the platform file-system interface over a
// device (the NTFS library's), writable or read-only; null when the device
// holds none.
using FileSysMounter = Ref<FileSys> (*)(Ref<BlockDev> device, bool writable);
// The mounter used after the FAT driver; the NTFS library's unless another
// is set here (null: only FAT volumes are places for images on a device).
void setFileSysMounter(FileSysMounter mounter) noexcept;
// The registered mounter, or null.
FileSysMounter fileSysMounter() noexcept;
// The file system of the device through the mounter; null when none is
// set or it mounts nothing.
Ref<FileSys> mountFileSys(Ref<BlockDev> device, bool writable);

// Null for a null device; the FAT accessor when the FAT driver accepts the
// device; else the file-system-backed accessor over what the mounter
// mounts; else null. Opened for writing only when `writable`.
Ref<FileAccessorFactory> createFileAccessorFactoryForDevice(Ref<BlockDev> device, bool writable = true);

}  // namespace Orvane14
