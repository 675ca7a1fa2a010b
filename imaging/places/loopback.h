// Loopback block devices: a raw sector image written and read as if it
// were a disk. The sectors live in a chain of files on a target file system,
// "<name>", "<name>.1", "<name>.2", ... (counter in hexadecimal), each
// holding sectorsPerFile sectors of 512 bytes; the VMDK descriptor of the
// image names the same files as its extents.
//
// Three variants by target file system: the engine's FAT driver, a file
// system of the platform file-system interface (an NTFS volume) and the
// host's Windows file system. Each also hands out the file accessor of the
// same file system, through which the image directory around the raw data
// is written.
//
// A transfer answers the sectors it really moved: a sector file that is
// missing, shorter than the request or unreadable ends a read there, and a
// file that cannot be created or takes fewer bytes than given ends a write
// there, so the caller never takes stale buffer contents for data.
#pragma once

#include "engine/clone/copytask.h"
#include "engine/fat/fatvolume.h"
#include "imaging/places/fileaccessor.h"
#include "platform/blockdev/blockdev.h"
#include "platform/filesys/filesys.h"
#include "platform/win32/w32filesys.h"

namespace Orvane14 {

class FatFile;

class LoopbackBlockDev : public BlockDev {
 public:
  static constexpr u32 kSectorBytes = 512;
  // What the device reports until its creator sets the source's size.
  static constexpr u64 kInitialBlockCount = 0xFFFFFFFF;
  // Told to the failure listener: a sector file cannot be opened or created
  // (fatal), the target took less than given (the task waits), and the
  // target may go on.
  static constexpr s32 kCannotOpen = static_cast<s32>(0x80001004u);
  static constexpr s32 kTargetWaiting = 0x1000;
  static constexpr s32 kGoOn = 0;

  u32 blockSize() override { return kSectorBytes; }
  u64 blockCount() override { return reportedBlockCount_; }
  u32 read(u64 sector, u32 count, void* buffer) override;
  u32 write(u64 sector, u32 count, const void* buffer) override;
  u32 readDma(u64 sector, u32 count, u32 offset) override;
  u32 writeDma(u64 sector, u32 count, u32 offset) override;
  bool setDmaMemory(Ref<PMem> memory) override;
  Ref<String> controller() override;
  Ref<String> channel() override { return String::create(); }
  Ref<String> deviceText() override { return name_; }
  Ref<String> lun() override { return String::create(); }
  Ref<String> description() override;
  Ref<String> serial() override { return String::create(); }
  Ref<String> vendor() override { return String::create(); }
  Ref<String> firmware() override { return String::create(); }
  // Closes the open file (so its size reaches its directory entry) and
  // sends what the file system holds back to its device.
  bool flush() override;

  // The file accessor of the same file system (the FAT variant shares its
  // volume object, so the two never hold two caches of one FAT).
  virtual Ref<FileAccessorFactory> createFileAccessorFactory() = 0;

  void setReportedBlockCount(u64 blocks) noexcept { reportedBlockCount_ = blocks; }
  // Told about files that cannot be opened on writing and about short
  // writes; held weakly (the task that listens owns this device).
  void setFailureListener(const Ref<SettingsErrorSink>& listener) { failureListener_ = listener; }
  Ref<String> name() const { return name_; }
  u64 sectorsPerFile() const noexcept { return sectorsPerFile_; }
  bool writable() const noexcept { return writable_; }
  u64 limit() const noexcept { return limit_; }

  // The file of a sector's index: `name` for 0, else name + "." + index in
  // hexadecimal.
  static Ref<String> fileName(const Ref<String>& base, u32 index);

 protected:
  // `sectorsPerFile` is at least 1.
  LoopbackBlockDev(Ref<String> name, u64 sectorsPerFile, bool writable, u64 limit);

  // ---- the file operations of a variant, one call per piece of a transfer ----
  // Makes the file of `index` the open one (closing another); for writing
  // it is created when missing. False when it cannot be opened.
  virtual bool openIndex(u32 index, bool forWriting) = 0;
  virtual void closeFile() = 0;
  virtual u64 fileSize() = 0;
  // Bytes moved at that byte position of the open file.
  virtual u64 readFile(u64 position, u64 bytes, void* buffer) = 0;
  virtual u64 writeFile(u64 position, u64 bytes, const void* buffer) = 0;
  // Readies the open file for a write of [position, end): it reaches at
  // least the position, zeros in any new part. False when it cannot grow.
  virtual bool extendFile(u64 position, u64 end) = 0;
  virtual bool flushFileSystem() = 0;

  u32 openIndex_ = kAllOnes32;  // the open file's index, all ones for none

 private:
  // Sectors of the request that lie before the limit.
  u32 accepted(u64 sector, u32 count) const noexcept;
  bool tell(s32 code);

  Ref<PMem> dmaMemory_;
  Ref<String> name_;
  u64 sectorsPerFile_;
  bool writable_;
  WeakRef<SettingsErrorSink> failureListener_;
  u64 limit_;
  u64 reportedBlockCount_ = kInitialBlockCount;
};

// Over the engine's FAT driver.
class FatLoopbackBlockDev : public LoopbackBlockDev {
 public:
  static Ref<FatLoopbackBlockDev> create(Ref<BlockDev> device, Ref<FATFileSystemBase> volume, Ref<String> name,
                                         u64 fileBytes, bool writable, u64 limit);
  ~FatLoopbackBlockDev() override;
  Ref<FileAccessorFactory> createFileAccessorFactory() override;

 protected:
  bool openIndex(u32 index, bool forWriting) override;
  void closeFile() override;
  u64 fileSize() override;
  u64 readFile(u64 position, u64 bytes, void* buffer) override;
  u64 writeFile(u64 position, u64 bytes, const void* buffer) override;
  bool extendFile(u64 position, u64 end) override;
  bool flushFileSystem() override;

 private:
  FatLoopbackBlockDev(Ref<BlockDev> device, Ref<FATFileSystemBase> volume, Ref<String> name, u64 sectorsPerFile,
                      bool writable, u64 limit);
  Ref<BlockDev> device_;
  Ref<FATFileSystemBase> volume_;
  Ref<FatFile> file_;
};

// The common base of the two variants that reach their files by handle.
class HandleLoopbackBlockDev : public LoopbackBlockDev {
 public:
  ~HandleLoopbackBlockDev() override = default;

 protected:
  HandleLoopbackBlockDev(Ref<String> name, u64 sectorsPerFile, bool writable, u64 limit)
      : LoopbackBlockDev(std::move(name), sectorsPerFile, writable, limit) {}

  // ---- the file system, by handle ----
  virtual u32 openHandle(const Ref<String>& path, u32 type, bool writable) = 0;
  virtual void closeHandle(u32 handle) = 0;
  virtual u64 readHandle(u32 handle, u64 position, u64 length, void* buffer) = 0;
  virtual u64 writeHandle(u32 handle, u64 position, u64 length, const void* buffer) = 0;
  virtual u64 sizeOf(u32 handle) = 0;
  virtual bool setSizeOf(u32 handle, u64 size) = 0;
  virtual bool createIn(u32 directory, const Ref<String>& name, u32 type) = 0;
  virtual char separator() const = 0;

  bool openIndex(u32 index, bool forWriting) override;
  void closeFile() override;
  u64 fileSize() override { return sizeOf(handle_); }
  u64 readFile(u64 position, u64 bytes, void* buffer) override;
  u64 writeFile(u64 position, u64 bytes, const void* buffer) override;
  bool extendFile(u64 position, u64 end) override;

  // Creates the directories of the path that are missing, then the file.
  void createPath(const Ref<String>& path);

  u32 handle_ = 0;
};

// Over a file system of the platform interface (an NTFS volume).
class NtfsLoopbackBlockDev : public HandleLoopbackBlockDev {
 public:
  static Ref<NtfsLoopbackBlockDev> create(Ref<BlockDev> device, Ref<FileSys> fs, Ref<String> name, u64 fileBytes,
                                          bool writable, u64 limit);
  // Closes the open file and flushes the file system.
  ~NtfsLoopbackBlockDev() override;
  Ref<FileAccessorFactory> createFileAccessorFactory() override;

 protected:
  u32 openHandle(const Ref<String>& path, u32 type, bool writable) override;
  void closeHandle(u32 handle) override;
  u64 readHandle(u32 handle, u64 position, u64 length, void* buffer) override;
  u64 writeHandle(u32 handle, u64 position, u64 length, const void* buffer) override;
  u64 sizeOf(u32 handle) override;
  bool setSizeOf(u32 handle, u64 size) override;
  bool createIn(u32 directory, const Ref<String>& name, u32 type) override;
  char separator() const override { return '/'; }
  bool flushFileSystem() override;

 private:
  NtfsLoopbackBlockDev(Ref<BlockDev> device, Ref<FileSys> fs, Ref<String> name, u64 sectorsPerFile, bool writable,
                       u64 limit)
      : HandleLoopbackBlockDev(std::move(name), sectorsPerFile, writable, limit),
        device_(std::move(device)),
        fs_(std::move(fs)) {}
  Ref<BlockDev> device_;
  Ref<FileSys> fs_;
};

// Over the host's Windows file system; paths are "X:\\dir\\name".
class Win32LoopbackBlockDev : public HandleLoopbackBlockDev {
 public:
  static Ref<Win32LoopbackBlockDev> create(Ref<W32FileSys> fs, Ref<String> name, u64 fileBytes, bool writable,
                                           u64 limit);
  ~Win32LoopbackBlockDev() override;
  Ref<FileAccessorFactory> createFileAccessorFactory() override;

 protected:
  u32 openHandle(const Ref<String>& path, u32 type, bool writable) override;
  void closeHandle(u32 handle) override;
  u64 readHandle(u32 handle, u64 position, u64 length, void* buffer) override;
  u64 writeHandle(u32 handle, u64 position, u64 length, const void* buffer) override;
  u64 sizeOf(u32 handle) override;
  bool setSizeOf(u32 handle, u64 size) override;
  bool createIn(u32 directory, const Ref<String>& name, u32 type) override;
  char separator() const override { return '\\'; }
  bool flushFileSystem() override { return true; }

 private:
  Win32LoopbackBlockDev(Ref<W32FileSys> fs, Ref<String> name, u64 sectorsPerFile, bool writable, u64 limit)
      : HandleLoopbackBlockDev(std::move(name), sectorsPerFile, writable, limit), fs_(std::move(fs)) {}
  Ref<W32FileSys> fs_;
};

// A loopback device over the file system of `targetDevice`: the FAT driver
// when it recognises a FAT volume there, else the file system that the
// registered mounter (the NTFS library) mounts; null when neither does, or
// when `fileBytes` holds no whole sector. The device accepts every sector.
Ref<LoopbackBlockDev> createLoopbackBlockDev(Ref<BlockDev> targetDevice, Ref<String> name, u64 fileBytes,
                                             bool writable);
Ref<LoopbackBlockDev> createWin32LoopbackBlockDev(Ref<W32FileSys> fs, Ref<String> name, u64 fileBytes,
                                                  bool writable, u64 limit);

}  // namespace Orvane14
