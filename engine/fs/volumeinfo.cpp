#include "engine/fs/volumeinfo.h"

#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fs/arealist.h"
#include "engine/io/blockviews.h"
#include "engine/io/threadpool.h"
#include "engine/partition/parttypes.h"
#include "ntfscore/ntfilesystem.h"
#include "platform/log/filelog.h"

namespace Orvane14 {

namespace {

constexpr u32 kCreateLimitMs = 15000;
constexpr u32 kLogLimit = 0x80000;

// The path as the platform file-system interface takes it: "" is the root.
Ref<String> fileSysPath(const Ref<String>& path) { return path->view().empty() ? String::create("/") : path; }

// A handle on `path` of the kind asked for, or 0. The kind of what opened
// is checked too: a file system may hand out its root for any request.
u32 openAs(FileSys& fs, const Ref<String>& path, u32 type) {
  const u32 h = fs.open(path, type, false);
  if (h == 0 || fs.type(h) == type) return h;
  fs.close(h);
  return 0;
}

u64 bytesToSectorsRoundedUp(u64 bytes, u32 sectorSize) {
  return bytes / sectorSize + (bytes % sectorSize != 0 ? 1 : 0);
}

class FileSysNames : public NameEnumerator {
 public:
  FileSysNames(Ref<FileSys> fs, u32 handle) : fs_(std::move(fs)), handle_(handle) {}
  ~FileSysNames() override { fs_->close(handle_); }
  Ref<String> name(u32 index) override {
    if (index >= VolumeInfoBase::kMaxEntries || index >= fs_->entryCount(handle_)) return nullptr;
    Ref<FSEntryInfo> info = fs_->entryInfoAt(handle_, index);
    Ref<String> n = info ? info->name() : nullptr;
    return n ? n : String::create();  // an unreadable entry matches nothing, the walk goes on
  }

 private:
  Ref<FileSys> fs_;
  u32 handle_;
};

// The bound call that the one-shot thread of VolumeInfo::create runs.
class VolumeInfoBuilder : public virtual Object {
 public:
  Ref<VolumeInfo> build(Ref<BlockDev> device) { return VolumeInfo::createFromDevice(std::move(device)); }
};

}  // namespace

bool VolumeInfoBase::isDotName(const Ref<String>& name) { return name->equals(".") || name->equals(".."); }

Ref<String> VolumeInfoBase::childPath(const Ref<String>& path, const Ref<String>& name) {
  return path->concat("/")->concat(name);
}

// ---- construction ----

Ref<VolumeInfo> VolumeInfo::createFromDevice(Ref<BlockDev> device) {
  if (!device) return nullptr;
  // Read-only: looking never writes, and a volume that Windows left
  // hibernated or dirty still mounts.
  if (Ref<FileSys> fs = NTFileSystem::create(device, false)) {
    if (fs->isDirty()) return DirtyNtfsVolumeInfo::create(String::create("NTFS"));
    if (Ref<FileSysVolumeInfo> info = FileSysVolumeInfo::create(fs, device->blockSize(), device->blockCount()))
      return info;
  }
  if (Ref<VolumeInfo> fat = openFatVolumeInfo(device)) return fat;
  return GenericVolumeInfo::create(probeFileSystem(device));
}

Ref<VolumeInfo> VolumeInfo::create(Ref<BlockDev> device) {
  EngineLog::instance()->setOutput(0, FileLog::out(String::create("sparsa.log"), true, kLogLimit));
  if (!device) return nullptr;
  Ref<BlockDev> window = WindowBlockDev::create(device, false, 0, kAllOnes64);
  using Job = RunOnce<Ref<VolumeInfo>, Ref<BlockDev>>;
  Ref<Job> job = Job::create(Ref<VolumeInfoBuilder>(new VolumeInfoBuilder()), &VolumeInfoBuilder::build, window);
  if (!job) return nullptr;
  // The job and its thread hold their own references to the device, the
  // builder and the result: after a timeout the late construction ends on
  // its thread and frees what it made, and nothing here reads the job again.
  if (!job->thread()->wait(kCreateLimitMs)) {
    elog(kLogWarning)->print("Creation of VolumeInfo probably failed").endl();
    return nullptr;
  }
  return job->result();
}

// ---- the common walk ----

Ref<TList<SectorRun>> VolumeInfoBase::fileExtents(Ref<String> pattern, u32* error) {
  Ref<TList<SectorRun>> list = TList<SectorRun>::create();
  const u32 code = collect(splitString(pattern ? pattern : String::create(), '/'), 0, String::create(), list);
  if (error) *error = code;
  return code == kExtentsOk ? list : nullptr;
}

u32 VolumeInfoBase::collect(const Ref<TList<Ref<String>>>& components, u32 depth, const Ref<String>& prefix,
                            const Ref<TList<SectorRun>>& list) {
  if (depth == components->count()) return addMatches(prefix, list);
  Ref<NameEnumerator> names = openDirectory(prefix);
  if (!names) return kExtentsNotFound;
  const Ref<String> component = components->get(depth);
  for (u32 i = 0;; ++i) {
    Ref<String> name = names->name(i);
    if (!name) break;
    if (name->view().empty() || isDotName(name) || !wildcardMatch(name, component, false)) continue;
    if (u32 code = collect(components, depth + 1, childPath(prefix, name), list); code != kExtentsOk) return code;
  }
  return kExtentsOk;
}

// ---- NTFS through the platform file-system interface ----

Ref<FileSysVolumeInfo> FileSysVolumeInfo::create(Ref<FileSys> fs, u32 sectorSize, u64 deviceSectors) {
  if (!fs || sectorSize == 0) return nullptr;
  Ref<FileSysVolumeInfo> info(new FileSysVolumeInfo(std::move(fs), sectorSize, deviceSectors));
  const u32 h = info->fs_->open(String::create(), FileSys::fsTypeFileSystem, false);
  if (h == 0) {
    elog(kLogError)->print("VolumeInfo: the file-system handle cannot be opened").endl();
    return nullptr;
  }
  info->capacity_ = info->fs_->capacity(h);
  info->fs_->close(h);
  return info;
}

Ref<String> FileSysVolumeInfo::label() {
  Ref<String> l = fs_->label();
  return l ? l : String::create();
}

// Sizes count in the device's own sectors, whatever their size.
u64 FileSysVolumeInfo::totalSectors() { return capacity_ / sectorSize_; }

u64 FileSysVolumeInfo::freeSectors() {
  const u32 h = fs_->open(String::create(), FileSys::fsTypeFileSystem, false);
  if (h == 0) return 0;
  const u64 used = fs_->size(h);
  fs_->close(h);
  return used < capacity_ ? (capacity_ - used) / sectorSize_ : 0;
}

bool FileSysVolumeInfo::exists(Ref<String> path) {
  if (!path) return false;
  const u32 h = openAs(*fs_, path, FileSys::fsTypeFile);
  if (h == 0) return false;
  fs_->close(h);
  return true;
}

Ref<NameEnumerator> FileSysVolumeInfo::openDirectory(Ref<String> path) {
  const u32 h = openAs(*fs_, fileSysPath(path ? path : String::create()), FileSys::fsTypeDirectory);
  if (h == 0) return nullptr;
  return Ref<NameEnumerator>(new FileSysNames(fs_, h));
}

u32 FileSysVolumeInfo::addMatches(Ref<String> path, Ref<TList<SectorRun>> list) {
  return addMatchesAt(path ? path : String::create(), list, 0);
}

u32 FileSysVolumeInfo::addMatchesAt(const Ref<String>& path, const Ref<TList<SectorRun>>& list, u32 depth) {
  if (depth > kMaxDepth) {
    elog(kLogError)->print("VolumeInfo: directories nested too deep at ").print(path).endl();
    return kExtentsNotFound;
  }
  const Ref<String> p = fileSysPath(path);
  if (const u32 f = openAs(*fs_, p, FileSys::fsTypeFile)) {
    const u32 code = addExtents(f, p, list);
    fs_->close(f);
    return code;
  }
  const u32 d = openAs(*fs_, p, FileSys::fsTypeDirectory);
  if (d == 0) return kExtentsNotFound;
  // The names are taken first and the directory closed before the walk goes
  // down, so that a deep tree holds one directory handle at a time.
  std::vector<Ref<String>> names;
  const u32 count = fs_->entryCount(d);
  for (u32 i = 0; i < count && i < kMaxEntries; ++i) {
    Ref<FSEntryInfo> info = fs_->entryInfoAt(d, i);
    Ref<String> name = info ? info->name() : nullptr;
    if (name && !name->view().empty() && !isDotName(name)) names.push_back(name);
  }
  fs_->close(d);
  for (const Ref<String>& name : names) {
    if (u32 code = addMatchesAt(childPath(path, name), list, depth + 1); code != kExtentsOk) return code;
  }
  return kExtentsOk;
}

u32 FileSysVolumeInfo::addExtents(u32 handle, const Ref<String>& path, const Ref<TList<SectorRun>>& list) {
  Ref<FSExtentEnumerator> runs = fs_->extents(handle);
  if (!runs) return kExtentsUnsupported;
  runs->rewind();
  // Kind 0: runs that lie on the volume; sparse runs occupy no sectors.
  while (runs->next(0)) {
    const u64 start = runs->volumeOffset() / sectorSize_;
    const u64 count = bytesToSectorsRoundedUp(runs->length(), sectorSize_);
    if (count == 0) continue;
    // A run that points past the volume would make a caller cut or read
    // sectors that the file does not own.
    if (start >= deviceSectors_ || count > deviceSectors_ - start) {
      elog(kLogError)->print("VolumeInfo: a run of ").print(path).print(" lies past the volume's end").endl();
      return kExtentsUnsupported;
    }
    list->append(SectorRun{start, count});
  }
  return kExtentsOk;
}

// ---- dirty NTFS ----

Ref<DirtyNtfsVolumeInfo> DirtyNtfsVolumeInfo::create(Ref<String> name) {
  return Ref<DirtyNtfsVolumeInfo>(new DirtyNtfsVolumeInfo(name ? std::move(name) : String::create()));
}

Ref<TList<SectorRun>> DirtyNtfsVolumeInfo::fileExtents(Ref<String>, u32* error) {
  if (error) *error = kExtentsUnsupported;
  return nullptr;
}

// ---- generic ----

Ref<GenericVolumeInfo> GenericVolumeInfo::create(Ref<FileSystem> fs) {
  if (!fs) return nullptr;
  return Ref<GenericVolumeInfo>(new GenericVolumeInfo(std::move(fs)));
}

Ref<String> GenericVolumeInfo::label() {
  Ref<String> l = fs_->label();
  return l ? l : String::create();
}

Ref<String> GenericVolumeInfo::fileSystemName() { return fileSystemTypeName(fs_->fileSystemType()); }

}  // namespace Orvane14
