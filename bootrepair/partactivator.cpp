/*
 * Reads and sets the active flag in a disk's master boot record, and tells from directory listings
 * whether a volume holds boot configuration or a Windows installation. The flag code works on
 * block 0 as a whole: read, check, change in memory, write back. The volume checks probe the file
 * system, wrap it in a lookup for FAT or NTFS, and walk down name by name, so the decision code
 * needs no knowledge of the file system below. A lookup that cannot be opened ends as the answer
 * 0.
 */
#include "bootrepair/partactivator.h"

#include "bootrepair/bootsectorio.h"
#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatvolume.h"
#include "engine/io/blockviews.h"
#include "ntfscore/ntfilesystem.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

using namespace bootrepair;

namespace {
// The status byte opens each 16-byte table entry, so the offsets step by 16 from 446. The type
// byte of entry 2 is then at 462 + 4 = 466.
constexpr u32 kStatusOffsets[kMbrEntryCount] = {446, 462, 478, 494};
constexpr u32 kTypeInEntry = 4;
}  // namespace

bool PartActivator::activate(ulong number) {
  if (!disk_ || number > kMbrEntryCount) return false;
  std::vector<u8> mbr = blockBuffer(*disk_);
  if (mbr.empty() || !readBlock(*disk_, 0, mbr, "master boot record") || !MbrLayout::hasSignature(mbr.data())) {
    return false;
  }
  // Checked before any byte changes, so a refusal leaves the disk as it was. 0x80 & 0x7F is 0 and
  // passes; 0x01 leaves 1 and refuses the whole table.
  for (u32 at : kStatusOffsets) {
    if (mbr[at] & 0x7F) return false;
  }
  // An empty slot made active would point the BIOS at nothing.
  if (number != 0 && mbr[kStatusOffsets[number - 1] + kTypeInEntry] == 0) {
    elog(kLogWarning)->print("Entry ").print(number).print(" is empty; not made active").endl();
    return false;
  }
  // Clearing all four first is what keeps a single entry active; with number 0 the clearing is the
  // whole job.
  for (u32 at : kStatusOffsets) mbr[at] = 0;
  if (number != 0) mbr[kStatusOffsets[number - 1]] = kBootActive;
  return writeBlock(*disk_, 0, mbr, "master boot record");
}

ulong PartActivator::activated() {
  if (!disk_) return 0;
  std::vector<u8> mbr = blockBuffer(*disk_);
  if (mbr.empty() || disk_->read(0, 1, mbr.data()) != 1 || !MbrLayout::hasSignature(mbr.data())) return 0;
  ulong active = 0;
  for (u32 i = 0; i < kMbrEntryCount; ++i) {
    // No break here: with entries 1 and 3 both marked, the later one overwrites and the answer is
    // 3.
    if (mbr[kStatusOffsets[i]] == kBootActive) active = i + 1;
  }
  return active;
}

namespace {

// Directories of a FAT volume through the engine's driver, opened over a
// read-only view: looking never writes.
class FatFileLookup : public VolumeFileLookup {
 public:
  static Ref<VolumeFileLookup> create(Ref<FatVolume> volume) {
    return Ref<VolumeFileLookup>(new FatFileLookup(std::move(volume)));
  }
  Ref<TList<Entry>> list(const Ref<String>& path) override {
    // A directory that cannot be opened gives null, while an empty one gives an empty list; find()
    // treats both as not found.
    Ref<FatDirectory> dir = volume_->openDirectory(path, 0);
    if (!dir) return nullptr;
    Ref<TList<Entry>> out = TList<Entry>::create();
    FatEntryInfo info;
    // A directory of a sane volume has far fewer items; a looping cluster
    // chain cannot keep the walk going for ever.
    constexpr u32 kMaxItems = 1u << 20;
    for (u32 i = 0; i < kMaxItems && dir->entryInfo(i, &info); ++i) out->append(Entry{info.name, info.isFile == 0});
    return out;
  }

 private:
  explicit FatFileLookup(Ref<FatVolume> v) : volume_(std::move(v)) {}
  Ref<FatVolume> volume_;
};

// Directories of an NTFS volume through the NTFS library, mounted
// read-only over a read-only view: a volume that Windows left hibernated or
// dirty is looked at as it is and never written.
class FileSysLookup : public VolumeFileLookup {
 public:
  static Ref<VolumeFileLookup> create(Ref<FileSys> fs) {
    // A failed mount arrives here as null and is passed on as null, which is what lets
    // openVolumeFileLookup reach its warning.
    return fs ? Ref<VolumeFileLookup>(new FileSysLookup(std::move(fs))) : nullptr;
  }
  Ref<TList<Entry>> list(const Ref<String>& path) override {
    const u32 h = fs_->open(path, FileSys::fsTypeDirectory, false);
    if (h == 0) return nullptr;
    Ref<TList<Entry>> out;
    // A handle to something other than a directory leaves the list null, but still runs on to
    // close(), so the handle is released on both paths.
    if (fs_->type(h) == FileSys::fsTypeDirectory) {
      out = TList<Entry>::create();
      constexpr u32 kMaxItems = 1u << 20;
      const u32 count = fs_->entryCount(h);
      for (u32 i = 0; i < count && i < kMaxItems; ++i) {
        Ref<FSEntryInfo> info = fs_->entryInfoAt(h, i);
        if (info && info->name()) out->append(Entry{info->name(), info->type() == FileSys::fsTypeDirectory});
      }
    }
    fs_->close(h);
    return out;
  }

 private:
  explicit FileSysLookup(Ref<FileSys> fs) : fs_(std::move(fs)) {}
  Ref<FileSys> fs_;
};

}  // namespace

Ref<VolumeFileLookup> openVolumeFileLookup(const Ref<BlockDev>& volume) {
  if (!volume) return nullptr;
  Ref<FileSystem> fs;
  const FileSystemType type = probeType(volume, false, &fs);
  // Relies on the FAT kinds being consecutive values from kFsFat12 to kFsFat32. The driver object
  // that the probe has already opened is reused.
  if (type >= kFsFat12 && type <= kFsFat32) {
    if (Ref<FatVolume> fat = refCast<FatVolume>(fs)) return FatFileLookup::create(fat);
  }
  if (type == kFsNtfs) {
    Ref<BlockDev> view = WindowBlockDev::create(volume, false, 0, kAllOnes64);
    if (Ref<VolumeFileLookup> files = FileSysLookup::create(NTFileSystem::create(view, false))) return files;
    elog(kLogWarning)->print("NTFS volume that cannot be mounted; cannot tell").endl();
  }
  return nullptr;
}

namespace {

// The entry `name` of the directory `path` when it is of the kind asked
// for; its path, or null.
Ref<String> find(const Ref<VolumeFileLookup>& files, const Ref<String>& path, std::string_view name, bool directory) {
  Ref<TList<VolumeFileLookup::Entry>> list = files->list(path);
  if (!list) return nullptr;
  for (u32 i = 0; i < list->count(); ++i) {
    const VolumeFileLookup::Entry e = list->get(i);
    if (e.name && e.directory == directory && e.name->equalsIgnoreCase(name)) {
      // The path is built from the name as stored on the volume, not as asked for. The root
      // already ends in a slash: "/" gives "/Boot", and "/Boot" then gives "/Boot/BCD".
      return (path->str() == "/" ? path : path->concat("/"))->concat(e.name);
    }
  }
  return nullptr;
}

// SYSTEM32/CONFIG/SYSTEM below `dir`.
bool holdsSystemHive(const Ref<VolumeFileLookup>& files, const Ref<String>& dir) {
  Ref<String> system32 = find(files, dir, "SYSTEM32", true);
  Ref<String> config = system32 ? find(files, system32, "CONFIG", true) : nullptr;
  return config && find(files, config, "SYSTEM", false);
}

}  // namespace

ulong PartDecider::bootPartition(const Ref<VolumeFileLookup>& files) {
  if (!files) return 0;
  Ref<String> boot = find(files, String::create("/"), "Boot", true);
  return boot && find(files, boot, "BCD", false) ? 1 : 0;
}

ulong PartDecider::winPartition(const Ref<VolumeFileLookup>& files) {
  Ref<CharPrinter> out = StdIO::stdOutPrinter();
  out->print("winPartition").endl();
  if (!files) {
    out->print("does not exists").endl();
    return 0;
  }
  const Ref<String> root = String::create("/");
  if (Ref<String> windows = find(files, root, "WINDOWS", true); windows && holdsSystemHive(files, windows)) {
    out->print("FastPath Windows found").endl();
    return 1;
  }
  if (Ref<TList<VolumeFileLookup::Entry>> top = files->list(root)) {
    for (u32 i = 0; i < top->count(); ++i) {
      const VolumeFileLookup::Entry e = top->get(i);
      // The dot entries would lead out of the directory being looked at, not to a candidate below
      // the root.
      if (!e.directory || !e.name || e.name->equals(".") || e.name->equals("..")) continue;
      // The root's own slash makes plain concat enough: "WINNT" becomes "/WINNT", below which
      // SYSTEM32/CONFIG/SYSTEM is looked for.
      if (holdsSystemHive(files, root->concat(e.name))) {
        out->print("Generic Path Windows found").endl();
        return 1;
      }
    }
  }
  out->print("does not exists").endl();
  return 0;
}

// Each call probes and opens the volume anew; nothing is kept between the two questions.
ulong PartDecider::bootPartition() { return bootPartition(openVolumeFileLookup(volume_)); }
ulong PartDecider::winPartition() { return winPartition(openVolumeFileLookup(volume_)); }

}  // namespace Orvane14
