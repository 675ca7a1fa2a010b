/*
 * Answers questions about a FAT volume by path: whether a file exists, what a directory lists, and
 * which sectors a file or a whole directory tree occupies. Everything goes through one file system
 * object opened as a probe, with open flags of 0, so nothing is created or opened for writing. The
 * sector query recurses over directories and appends to a single list shared by all levels.
 */
#include "engine/fat/fatvolumeinfo.h"

#include <vector>

#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"

namespace Orvane14 {

namespace {

class FatNames : public NameEnumerator {
 public:
  explicit FatNames(Ref<FatDirectory> dir) : dir_(std::move(dir)) {}
  Ref<String> name(u32 index) override {
    FatEntryInfo info;
    if (index >= VolumeInfoBase::kMaxEntries || !dir_->entryInfo(index, &info)) return nullptr;
    // Null ends the listing, so an entry without a name gives an empty string instead.
    return info.name ? info.name : String::create();
  }

 private:
  Ref<FatDirectory> dir_;
};

}  // namespace

Ref<VolumeInfo> openFatVolumeInfo(Ref<BlockDev> device) {
  Ref<FATFileSystemBase> fat = openFatFileSystem(std::move(device), FatAccess::Probe);
  if (!fat) return nullptr;
  return FatVolumeInfo::create(std::move(fat));
}

Ref<FatVolumeInfo> FatVolumeInfo::create(Ref<FATFileSystemBase> fat) {
  if (!fat) return nullptr;
  return Ref<FatVolumeInfo>(new FatVolumeInfo(std::move(fat)));
}

// Only files count: a path that leads to a directory gives false, as does a null path.
bool FatVolumeInfo::exists(Ref<String> path) { return path && fat_->openFile(path, 0) != nullptr; }

Ref<NameEnumerator> FatVolumeInfo::openDirectory(Ref<String> path) {
  Ref<FatDirectory> dir = fat_->openDirectory(path ? path : String::create(), 0);
  if (!dir) return nullptr;
  return Ref<NameEnumerator>(new FatNames(dir));
}

u32 FatVolumeInfo::addMatches(Ref<String> path, Ref<TList<SectorRun>> list) {
  Ref<String> p = path ? path : String::create();
  // The root must be the empty path, since the walk tests for that before joining names: "/"
  // becomes "" and "/a/b" becomes "a/b".
  if (!p->view().empty() && p->view().front() == '/') p = String::create(p->view().substr(1));
  return addMatchesAt(p, list, 0);
}

// Tries the path as a file, then as a directory. The first child that fails ends the whole walk
// with its code, and runs appended before that stay in the list.
u32 FatVolumeInfo::addMatchesAt(const Ref<String>& path, const Ref<TList<SectorRun>>& list, u32 depth) {
  if (depth > kMaxDepth) {
    elog(kLogError)->print("VolumeInfo: directories nested too deep at ").print(path).endl();
    return kExtentsNotFound;
  }
  if (Ref<FatFile> file = fat_->openFile(path, 0)) {
    // A chain that could not be followed to its end does not tell where
    // the whole file lies.
    if (file->isDamaged()) return kExtentsUnsupported;
    const fat::Geometry& g = fat_->geometry();
    for (const ExtentRun& r : file->runs()) {
      list->append(SectorRun{g.clusterToSector(r.start), g.clustersToSectors(r.count)});
    }
    return kExtentsOk;
  }
  Ref<FatDirectory> dir = fat_->openDirectory(path, 0);
  if (!dir) return kExtentsNotFound;
  std::vector<Ref<String>> names;
  FatEntryInfo info;
  for (u32 i = 0; i < kMaxEntries && dir->entryInfo(i, &info); ++i) {
    // The driver lists neither "." nor ".."; they are passed over here as
    // well, since following them would walk the same tree for ever.
    if (info.name && !info.name->view().empty() && !isDotName(info.name)) names.push_back(info.name);
  }
  // The names are already collected, so the directory is let go before descending instead of being
  // held at every level.
  dir = nullptr;
  for (const Ref<String>& name : names) {
    Ref<String> child = path->view().empty() ? name : childPath(path, name);
    if (u32 code = addMatchesAt(child, list, depth + 1); code != kExtentsOk) return code;
  }
  return kExtentsOk;
}

Ref<TList<u8>> FatVolumeInfo::volumeIdBytes() {
  Ref<TList<u8>> out = TList<u8>::create();
  u8 id[4];
  if (fat_->getVolumeId(id, sizeof id)) {
    for (u8 b : id) out->append(b);
  }
  return out;
}

}  // namespace Orvane14
