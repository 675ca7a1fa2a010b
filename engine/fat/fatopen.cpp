// Paths of the FAT driver: resolving the directories on the way, the
// open-item table, and opening or creating files and directories.
#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatvolume.h"

namespace Orvane14 {

namespace {

u64 itemKey(u32 dirCluster, u32 baseIndex) { return (u64{dirCluster} << 32) | baseIndex; }

}  // namespace

Ref<FatFile> FATFileSystemBase::itemFor(const Ref<FatDirectory>& dir, const Ref<FatDirEntry>& entry, bool readOnly) {
  Mon::Guard guard(lock_);
  const u64 key = itemKey(dir->firstCluster(), entry->index());
  if (Ref<FatFile> open = openItem(key)) {
    if (!readOnly) open->makeWritable();
    return open;
  }
  Ref<FatFile> f = FatFile::create(Ref<FATFileSystemBase>(this), entry, readOnly);
  if (!f) {
    elog(kLogError)->print("Out of memory").endl();
    return nullptr;
  }
  registerItem(key, f);
  return f;
}

Ref<FatDirectory> FATFileSystemBase::resolveParent(const Ref<String>& path, std::string* last) {
  Ref<FatDirectory> dir = rootDirectory_;
  if (!dir || !path) return nullptr;
  std::string_view p = path->view();
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    size_t slash = p.find('/');
    std::string_view component = p.substr(0, slash);
    if (slash == std::string_view::npos) {
      *last = std::string(component);
      return dir;
    }
    // "." and ".." name the directories around this one under other names;
    // following them would give one directory two objects.
    if (component.empty() || component == "." || component == "..") return nullptr;
    Ref<FatDirEntry> entry = dir->find(String::create(component));
    if (!entry || !entry->isDirectory()) return nullptr;
    // A directory's data is written whenever an entry in it changes, so it
    // is opened writable whatever the caller asked for the last component.
    Ref<FatFile> data = itemFor(dir, entry, false);
    if (!data) return nullptr;
    Ref<FatClusterDirectory> sub = FatClusterDirectory::create(Ref<FATFileSystemBase>(this), data, false);
    if (!sub) return nullptr;
    dir = sub;
    p.remove_prefix(slash + 1);
  }
}

Ref<FatFile> FATFileSystemBase::openFile(Ref<String> path, u32 flags) {
  Mon::Guard guard(lock_);
  std::string name;
  Ref<FatDirectory> dir = resolveParent(path, &name);
  if (!dir || name.empty() || name == "." || name == "..") return nullptr;
  const bool readOnly = (flags & kFatOpenWrite) == 0;
  if (Ref<FatDirEntry> entry = dir->find(String::create(name))) {
    if (entry->isDirectory()) return nullptr;
    return itemFor(dir, entry, readOnly);
  }
  if ((flags & kFatOpenCreate) == 0) return nullptr;
  Ref<FatDirEntry> entry = dir->createEntry(String::create(name), false);
  if (!entry) return nullptr;
  return itemFor(dir, entry, readOnly);
}

Ref<FatDirectory> FATFileSystemBase::openDirectory(Ref<String> path, u32 flags) {
  Mon::Guard guard(lock_);
  std::string name;
  Ref<FatDirectory> dir = resolveParent(path, &name);
  if (!dir) return nullptr;
  if (name.empty()) {
    // "" and "/" are the root; a path ending in "/" names no directory.
    if (!path || path->view().empty() || path->view() == "/") return dir;
    return nullptr;
  }
  if (name == "." || name == "..") return nullptr;
  Ref<FatDirEntry> entry = dir->find(String::create(name));
  if (entry) {
    if (!entry->isDirectory()) return nullptr;
    Ref<FatFile> data = itemFor(dir, entry, false);
    return data ? Ref<FatDirectory>(FatClusterDirectory::create(Ref<FATFileSystemBase>(this), data, false)) : nullptr;
  }
  if ((flags & kFatOpenCreate) == 0) return nullptr;
  entry = dir->createEntry(String::create(name), true);
  if (!entry) return nullptr;
  Ref<FatFile> data = itemFor(dir, entry, false);
  if (!data) return nullptr;
  Ref<FatClusterDirectory> created = FatClusterDirectory::create(Ref<FATFileSystemBase>(this), data, false);
  if (!created || !created->initDirectory(dir->isRoot() ? 0 : dir->firstCluster())) return nullptr;
  return created;
}

}  // namespace Orvane14
