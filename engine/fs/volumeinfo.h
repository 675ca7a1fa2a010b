// What a volume holds, told without copying it: file-system name, label,
// size and free space, the dirty state, whether a file exists, and on which
// sectors the files matching a path pattern lie. NTFS volumes are read
// through the NTFS library (mounted read-only), FAT volumes through the
// engine's driver, everything else through the engine's file-system objects.
#pragma once

#include "engine/fs/filesystem.h"
#include "platform/blockdev/blockdev.h"
#include "platform/core/containers.h"
#include "platform/filesys/filesys.h"

namespace Orvane14 {

// `count` sectors from `start`, in sectors of the volume's device.
struct SectorRun {
  u64 start = 0;
  u64 count = 0;
  bool operator==(const SectorRun&) const = default;
};

// The names of one directory's entries.
class NameEnumerator : public virtual Object {
 public:
  // The name of entry `index`; null past the end.
  virtual Ref<String> name(u32 index) = 0;
};

class VolumeInfo : public virtual Object {
 public:
  // Error codes of fileExtents.
  static constexpr u32 kExtentsOk = 0;
  // A matching entry on the way is no directory, or a final path is neither
  // a file nor a directory.
  static constexpr u32 kExtentsNotFound = 1;
  // The volume cannot tell where its files lie.
  static constexpr u32 kExtentsUnsupported = 3;

  // Points the engine log at "sparsa.log" and builds the information on a
  // thread of its own, waiting for it at most 15 seconds; null when it
  // takes longer (a device that does not answer). A late construction
  // finishes on its thread and is dropped there.
  static Ref<VolumeInfo> create(Ref<BlockDev> device);
  // The information of the volume that fills `device`, built on the calling
  // thread: NTFS (read-only), else FAT, else the probed file system. Never
  // null for a device; the device is only read.
  static Ref<VolumeInfo> createFromDevice(Ref<BlockDev> device);

  // The sector runs of every file whose path matches `pattern`: components
  // between '/', '*' standing for any run of characters, compared without
  // regard to case; a directory stands for every file below it. Null on
  // failure, with the code stored through `error` when it is given; an
  // empty list with code 0 when nothing matches.
  virtual Ref<TList<SectorRun>> fileExtents(Ref<String> pattern, u32* error) = 0;
  virtual Ref<String> label() = 0;
  virtual u64 totalSectors() = 0;
  virtual u64 freeSectors() = 0;
  // 0 readable with file access, 2 a dirty NTFS volume, 3 no file access.
  virtual u32 accessState() = 0;
  // 0 clean, 1 a dirty FAT volume, 2 a dirty NTFS volume, 3 unknown.
  virtual u32 dirtyState() = 0;
  virtual Ref<String> fileSystemName() = 0;
  // The file system is marked as not cleanly unmounted.
  virtual bool isDirty() = 0;
  // A file (not a directory) exists at `path`.
  virtual bool exists(Ref<String> path) = 0;
};

// The walk that fileExtents shares between the variants, over their own two
// operations.
class VolumeInfoBase : public VolumeInfo {
 public:
  Ref<TList<SectorRun>> fileExtents(Ref<String> pattern, u32* error) override;

  // The runs of the file at `path`, or of every file below the directory at
  // `path`, appended to `list`; an error code of fileExtents.
  virtual u32 addMatches(Ref<String> path, Ref<TList<SectorRun>> list) = 0;
  // The entries of the directory at `path` ("" is the root); null when it is
  // no directory.
  virtual Ref<NameEnumerator> openDirectory(Ref<String> path) = 0;

  // A directory of a sane volume has far fewer entries; a damaged one that
  // claims more cannot keep a walk going for ever.
  static constexpr u32 kMaxEntries = 1u << 20;
  // "." and "..", which a walk passes over: following them walks the same
  // tree for ever.
  static bool isDotName(const Ref<String>& name);
  static Ref<String> childPath(const Ref<String>& path, const Ref<String>& name);

 protected:
  // Deeper than any path a sane volume can hold: a directory that leads
  // back into itself on a damaged volume ends the walk here.
  static constexpr u32 kMaxDepth = 128;

 private:
  u32 collect(const Ref<TList<Ref<String>>>& components, u32 depth, const Ref<String>& prefix,
              const Ref<TList<SectorRun>>& list);
};

// A clean NTFS volume through the platform file-system interface.
class FileSysVolumeInfo : public VolumeInfoBase {
 public:
  // Reads the capacity once, through the file-system handle; null when that
  // cannot be opened.
  static Ref<FileSysVolumeInfo> create(Ref<FileSys> fs, u32 sectorSize, u64 deviceSectors);

  Ref<String> label() override;
  u64 totalSectors() override;
  u64 freeSectors() override;
  u32 accessState() override { return 0; }
  u32 dirtyState() override { return 0; }
  Ref<String> fileSystemName() override { return String::create("NTFS"); }
  bool isDirty() override { return false; }
  bool exists(Ref<String> path) override;
  u32 addMatches(Ref<String> path, Ref<TList<SectorRun>> list) override;
  Ref<NameEnumerator> openDirectory(Ref<String> path) override;

 private:
  FileSysVolumeInfo(Ref<FileSys> fs, u32 sectorSize, u64 deviceSectors)
      : fs_(std::move(fs)), sectorSize_(sectorSize), deviceSectors_(deviceSectors) {}
  u32 addMatchesAt(const Ref<String>& path, const Ref<TList<SectorRun>>& list, u32 depth);
  u32 addExtents(u32 handle, const Ref<String>& path, const Ref<TList<SectorRun>>& list);

  Ref<FileSys> fs_;
  u32 sectorSize_;
  u64 deviceSectors_;
  u64 capacity_ = 0;
};

// An NTFS volume marked dirty: not looked into.
class DirtyNtfsVolumeInfo : public VolumeInfoBase {
 public:
  static Ref<DirtyNtfsVolumeInfo> create(Ref<String> name);

  // Null, with kExtentsUnsupported: the volume's files are not read.
  Ref<TList<SectorRun>> fileExtents(Ref<String> pattern, u32* error) override;
  Ref<String> label() override { return String::create(); }
  u64 totalSectors() override { return 0; }
  u64 freeSectors() override { return 0; }
  u32 accessState() override { return 2; }
  u32 dirtyState() override { return 2; }
  Ref<String> fileSystemName() override { return name_; }
  bool isDirty() override { return true; }
  bool exists(Ref<String>) override { return false; }
  u32 addMatches(Ref<String>, Ref<TList<SectorRun>>) override { return kExtentsUnsupported; }
  Ref<NameEnumerator> openDirectory(Ref<String>) override { return nullptr; }

 private:
  explicit DirtyNtfsVolumeInfo(Ref<String> name) : name_(std::move(name)) {}
  Ref<String> name_;
};

// Any volume through the engine's file-system object (ext, raw, or an NTFS
// volume the library would not mount): sizes and label, no file access.
class GenericVolumeInfo : public VolumeInfoBase {
 public:
  static Ref<GenericVolumeInfo> create(Ref<FileSystem> fs);

  Ref<String> label() override;
  u64 totalSectors() override { return fs_->sizeSectors(); }
  u64 freeSectors() override { return fs_->freeSectors(); }
  u32 accessState() override { return 3; }
  u32 dirtyState() override { return 3; }
  // The name of its file-system type; empty for a raw volume.
  Ref<String> fileSystemName() override;
  bool isDirty() override { return false; }
  bool exists(Ref<String>) override { return false; }
  u32 addMatches(Ref<String>, Ref<TList<SectorRun>>) override { return kExtentsUnsupported; }
  Ref<NameEnumerator> openDirectory(Ref<String>) override { return nullptr; }

 protected:
  explicit GenericVolumeInfo(Ref<FileSystem> fs) : fs_(std::move(fs)) {}
  Ref<FileSystem> fs_;
};

// The FAT variant (engine/fat): the volume that fills `device` through the
// engine's driver, or null when the driver does not open it.
Ref<VolumeInfo> openFatVolumeInfo(Ref<BlockDev> device);

}  // namespace Orvane14
